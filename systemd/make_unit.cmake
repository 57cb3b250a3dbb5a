# The unit with the installed program's path: cmake -DIN=... -DOUT=... -DGYROVANE_BIN=... -P
configure_file(${IN} ${OUT} @ONLY)
