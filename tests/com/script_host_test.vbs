' The control as a script host uses it: created by its ProgID with no container, called late
' bound by name. Run by scripts/test-windows.sh under cscript, with the test D2XX library in the
' system directory; every message box is answered by box_watcher, which lists them at the end.
' Each check prints "ok: <what>" or "FAIL: <what>"; the run is good only if "END" is printed.
Option Explicit

Dim g, r, t0, failures
failures = 0

Sub Check(cond, what)
  If cond Then
    WScript.Echo "ok: " & what
  Else
    WScript.Echo "FAIL: " & what
    failures = failures + 1
  End If
End Sub

Set g = CreateObject("GyrovaneLib.Gyrovane")
Check TypeName(g) = "_Gyrovane", "CreateObject gives the control"
Check g.INSSerialNumber = "", "a new control has no serial number"
Check g.BackColor = 0, "BackColor is 0 without InitProperties"
Check g.INSGain = 0 And g.INSFilter = 0 And g.INSInterleave = 0, "settings start at 0"
g.GYROX = 42
g.TCGAIN_ACCEL_Z = -7
Check g.GYROX = 42 And g.TCGAIN_ACCEL_Z = -7, "public fields keep what the host writes"

r = g.INSStart()
Check TypeName(r) = "Integer" And r = 1, "INSStart on a closed sensor gives the Integer 1"
r = g.SetParameters("Z")
Check TypeName(r) = "Long" And r = 1, "SetParameters on a closed sensor gives the Long 1"

Check g.INSOpen("GV000001") = 0, "INSOpen opens the sensor"
Check g.INSSerialNumber = "GV000001", "the serial number is stored"
Check g.BackColor = 65535, "the face turns yellow"
Check g.ZERO_GYRO_X <> 0 Or g.GAIN_GYRO_X <> 0, "the settings record filled the calibration"
r = g.setINSInterleave(3)
Check TypeName(r) = "Integer" And r = 0, "setINSInterleave gives the Integer 0"
Check g.INSInterleave = 3 And TypeName(g.INSInterleave) = "Long", "INSInterleave reads back as a Long"
Check g.setINSGain(2) = 0 And g.INSGain = 2, "setINSGain"
Check g.setINSFilter(1) = 0 And g.INSFilter = 1, "setINSFilter"

On Error Resume Next
r = g.setINSGain(8)
Check Err.Number = 5, "a gain out of range raises error 5"
Check Err.Description = "Invalid procedure call or argument: gain must be 0 to 7", "with its description"
Err.Clear
r = g.SetParameters("P" & String(40000, "*"))
Check Err.Number = 6, "a parameter string too long raises error 6 (overflow)"
Err.Clear
On Error GoTo 0

Check g.INSOpen("GV000001") = 1, "a second INSOpen is refused"
Check g.INSStart() = 0, "INSStart starts the stream"
Check g.BackColor = 65280, "the face turns green"
' The script host dispatches no messages of its own, so the records pile up in the sensor's
' queue; the wait inside INSClose runs the timer, which reads and decodes them.
t0 = Timer
Do While Timer - t0 < 0.25 And Timer >= t0
Loop
r = g.INSClose()
Check TypeName(r) = "Integer" And r = 0, "INSClose gives the Integer 0"
Check g.GYROX <> 42, "the stream's data records reached the properties"
Check g.lngMaxQueue = 0, "lngMaxQueue is 0 after the close"
Check g.BackColor = 255, "the face is red again"
Check g.INSSerialNumber = "GV000001", "the serial number stays after the close"

r = g.ShowAboutBox()
Check IsEmpty(r), "a method without a result gives an empty variant"
r = g.INSClose()
Check r = 1, "INSClose of a closed sensor gives 1"
Check g.INSOpen("NOSUCH01") = 1, "INSOpen of a missing sensor gives 1"
Check g.INSSerialNumber = "No Sensor", "and stores No Sensor"

Set g = Nothing
If failures = 0 Then WScript.Echo "END"
