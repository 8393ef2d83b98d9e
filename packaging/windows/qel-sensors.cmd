@echo off
rem Starts QEL Sensors in the user's data folder, where qel.properties and the history file
rem live, and opens it in the browser. Arguments go to the service (-nobrowser keeps the
rem browser shut). The Start-menu shortcut runs this.
setlocal
set "QEL_DATA=%LOCALAPPDATA%\QEL Sensors"
if not exist "%QEL_DATA%\" mkdir "%QEL_DATA%"
if not exist "%QEL_DATA%\qel.properties" copy "%~dp0qel.properties" "%QEL_DATA%\qel.properties" >nul
cd /d "%QEL_DATA%"
"%~dp0qel-sensors.exe" %*
