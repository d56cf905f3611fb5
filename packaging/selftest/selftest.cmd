@echo off
rem Pinnix's self-test on Windows: runs the project's Windows test programs and the stand-in
rem host's sessions from this folder, compares each session's transcript with its golden one
rem and writes selftest-report.txt. It needs cmd.exe alone, and writes only inside a folder
rem of its own under %TEMP%, which it empties first. Exit status 0 when everything passed.
setlocal EnableExtensions DisableDelayedExpansion

set "KIT=%~dp0"
set "KIT=%KIT:~0,-1%"
set "WORK=%TEMP%\Pinnix-selftest"
set "REPORT=%WORK%\selftest-report.txt"
set /a passed=0
set /a failed=0

rem The folder is this script's alone: what an earlier run left goes.
if exist "%WORK%\" rmdir /s /q "%WORK%"
mkdir "%WORK%\temp" 2>nul
if not exist "%WORK%\temp\" (
  echo selftest: cannot make the folder "%WORK%\temp"
  exit /b 2
)
rem The programs' own temporary files go into it too.
set "TEMP=%WORK%\temp"
set "TMP=%WORK%\temp"
rem GoogleTest shows the failed tests alone.
set "GTEST_BRIEF=1"
set "GTEST_COLOR=no"
set "PINNIX_KERNEL32_REPORT=%WORK%\kernel32-differences.txt"

rem A folder's name may hold & ( ) and the like, which cmd.exe would take for its own where
rem %NAME% puts them into a line; !NAME! puts them in as text.
setlocal EnableDelayedExpansion
echo Pinnix self-test: the report goes to !REPORT!
> "!REPORT!" echo Pinnix self-test, kit @KIT_NAME@
>>"!REPORT!" echo kit folder: !KIT!
>>"!REPORT!" echo work folder: !WORK!
endlocal
>>"%REPORT%" echo started: %DATE% %TIME%
>>"%REPORT%" echo.
>>"%REPORT%" echo == The system
>>"%REPORT%" echo ver:
ver >>"%REPORT%"
>>"%REPORT%" echo PROCESSOR_IDENTIFIER: %PROCESSOR_IDENTIFIER%
>>"%REPORT%" echo PROCESSOR_ARCHITECTURE of cmd.exe: %PROCESSOR_ARCHITECTURE%, PROCESSOR_ARCHITEW6432: %PROCESSOR_ARCHITEW6432%
>>"%REPORT%" echo What the 32-bit test programs see (load_cycle_test.exe --system):
"%KIT%\load_cycle_test.exe" --system >>"%REPORT%" 2>&1
if errorlevel 1 >>"%REPORT%" echo   (load_cycle_test.exe could not say: exit status %errorlevel%)
>>"%REPORT%" echo.

call :program boundary_tests.exe "the module through its boundary, loaded as the host loads it"
call :program unit_tests.exe "value conversion, and the INI text model against this kernel32"
call :program load_cycle_test.exe "loading and unloading the module leaves nothing behind"
for %%S in (session settings mistakes commands) do call :session %%S
call :command_lines

>>"%REPORT%" echo == The INI corpus: where this kernel32 reads differently from the model (ini_text)
>>"%REPORT%" echo Each case that differs, listed in known_differences.txt or not, with both
>>"%REPORT%" echo results, and each listed case that reads the same here:
if exist "%PINNIX_KERNEL32_REPORT%" (
  type "%PINNIX_KERNEL32_REPORT%" >>"%REPORT%"
) else (
  >>"%REPORT%" echo   none: every case reads the same both ways, and none is listed
)
>>"%REPORT%" echo.
>>"%REPORT%" echo finished: %DATE% %TIME%
>>"%REPORT%" echo %passed% passed, %failed% failed
setlocal EnableDelayedExpansion
echo %passed% passed, %failed% failed; the report is !REPORT!
endlocal
if %failed% gtr 0 exit /b 1
exit /b 0

rem :program NAME WHAT - runs the test program NAME and reports its result.
:program
>>"%REPORT%" echo == %~1: %~2
echo running %~1
"%KIT%\%~1" >"%WORK%\%~n1.log" 2>&1
set "status=%errorlevel%"
if "%status%"=="0" (
  call :passed "%~1"
) else (
  call :failed "%~1" "exit status %status%; its output:"
  type "%WORK%\%~n1.log" >>"%REPORT%"
)
>>"%REPORT%" echo.
exit /b 0

rem :session NAME - the stand-in host on sessions\NAME.txt in a folder of its own: its output,
rem exit status and the settings file it left against sessions\NAME.transcript.
:session
echo running the session %~1
set "PINNIX_UPDATE_GOLDEN="
"%KIT%\session_check.exe" "%KIT%\sessions\%~1.txt" "%KIT%\sessions\%~1.transcript" "%WORK%\sessions\%~1" >"%WORK%\session_check-%~1.txt" 2>&1
set "status=%errorlevel%"
call :compare "session %~1" %~1
exit /b 0

rem :command_lines - the stand-in host once for each line of sessions\command_lines.txt, with
rem that line's arguments, in a folder set up for them.
:command_lines
echo running the command lines
set "PINNIX_UPDATE_GOLDEN="
"%KIT%\session_check.exe" --command-lines "%KIT%\sessions\command_lines.txt" "%KIT%\sessions\command_lines.transcript" "%WORK%\sessions\command_lines" >"%WORK%\session_check-command_lines.txt" 2>&1
set "status=%errorlevel%"
call :compare "command lines" command_lines
exit /b 0

rem :compare WHAT NAME - the result of session_check.exe on sessions\NAME.transcript, from its
rem exit status: 0 the same, 1 differs (it printed the lines), else it could not run the session.
:compare
>>"%REPORT%" echo == %~1: its transcript against %~2.transcript
if "%status%"=="0" call :passed "%~1"
if "%status%"=="1" (
  call :failed "%~1" "the transcript differs from the golden one, in these lines:"
  type "%WORK%\session_check-%~2.txt" >>"%REPORT%"
)
if not "%status%"=="0" if not "%status%"=="1" (
  call :failed "%~1" "session_check.exe could not run it, exit status %status%, so nothing was compared:"
  type "%WORK%\session_check-%~2.txt" >>"%REPORT%"
)
>>"%REPORT%" echo.
exit /b 0

:passed
set /a passed+=1
>>"%REPORT%" echo passed: %~1
exit /b 0

:failed
set /a failed+=1
rem The message may name a file in %TEMP%, whose path is the user's.
set "message=%~2"
setlocal EnableDelayedExpansion
>>"!REPORT!" echo FAILED: %~1: !message!
endlocal
echo FAILED: %~1
exit /b 0
