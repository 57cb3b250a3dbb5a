# The control's 16 x 15 toolbox image, drawn below as text and written at configure time as a
# 24-bit bitmap resource (a BITMAPINFOHEADER and bottom-up rows of blue, green, red bytes), so
# the picture is reviewable here and no binary file lives in the tree.

# One character a pixel: the face in its three status colours around a white rotor, on the
# toolbox's grey.
set(_gyrovane_toolbox_rows
  "................"
  "......KKKK......"
  "....KKRRRRKK...."
  "...KRRRRRRRRK..."
  "..KRRRRWWRRRRK.."
  "..KRRRRWWRRRRK.."
  ".KYYYWWWWWWGGGK."
  ".KYYYWWWWWWGGGK."
  "..KYYYYWWGGGGK.."
  "..KYYYYWWGGGGK.."
  "...KYYYYGGGGK..."
  "....KKYYGGKK...."
  "......KKKK......"
  "................"
  "................")
# Colours as blue;green;red.
set(_gyrovane_toolbox_.   192 192 192)
set(_gyrovane_toolbox_K   0 0 0)
set(_gyrovane_toolbox_R   0 0 255)
set(_gyrovane_toolbox_Y   0 255 255)
set(_gyrovane_toolbox_G   0 255 0)
set(_gyrovane_toolbox_W   255 255 255)

# Writes `output`: an .rc fragment defining bitmap resource `id` (resource type 2 is a bitmap).
function(gyrovane_write_toolbox_bitmap output id)
  set(words "")
  # BITMAPINFOHEADER: size, width, height (positive: bottom-up), planes, bits, compression,
  # image size, resolution x and y, colours used and important.
  foreach(dword 40 16 15)
    string(APPEND words "${dword}L, ")
  endforeach()
  string(APPEND words "1, 24, ")
  foreach(dword 0 720 0 0 0 0)
    string(APPEND words "${dword}L, ")
  endforeach()

  set(bytes "")
  list(LENGTH _gyrovane_toolbox_rows height)
  math(EXPR last "${height} - 1")
  foreach(y RANGE ${last} 0 -1)
    list(GET _gyrovane_toolbox_rows ${y} row)
    string(LENGTH "${row}" width)
    if(NOT width EQUAL 16)
      message(FATAL_ERROR "toolbox image row ${y} is ${width} pixels wide")
    endif()
    foreach(x RANGE 0 15)
      string(SUBSTRING "${row}" ${x} 1 pixel)
      list(APPEND bytes ${_gyrovane_toolbox_${pixel}})
    endforeach()
  endforeach()

  # Little-endian 16-bit words; each row is 48 bytes, already a multiple of four.
  list(LENGTH bytes count)
  math(EXPR pairs "${count} / 2 - 1")
  foreach(i RANGE 0 ${pairs})
    math(EXPR lo "${i} * 2")
    math(EXPR hi "${lo} + 1")
    list(GET bytes ${lo} b0)
    list(GET bytes ${hi} b1)
    math(EXPR word "${b0} + ${b1} * 256" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND words "${word}")
    if(NOT i EQUAL pairs)
      string(APPEND words ", ")
    endif()
  endforeach()

  file(CONFIGURE OUTPUT "${output}" CONTENT
    "// Generated from com/ToolboxBitmap.cmake.\n${id} 2\nBEGIN\n  ${words}\nEND\n" @ONLY)
endfunction()
