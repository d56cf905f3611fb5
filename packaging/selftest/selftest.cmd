@echo off
rem Pinnix's self-test on Windows: runs the project's Windows test programs and the stand-in
rem host's sessions from this folder, compares each session's transcript with its golden one
rem and writes selftest-report.txt. It needs cmd.exe alone, and writes only inside a new folder
rem of its own under %TEMP%, so that two runs at once each keep their own report. Exit status 0
rem when everything passed.
setlocal EnableExtensions DisableDelayedExpansion

set "KIT=%~dp0"
if defined KIT set "KIT=%KIT:~0,-1%"
set /a passed=0
set /a failed=0

rem A new folder: mkdir fails on a name another run took, even one started the same second
rem with the same %RANDOM%, and the next name is tried. Its failure is read from the error
rem level, cleared first: Wine's mkdir leaves it as it was when it succeeds, and runs what
rem follows && after a failure.
set /a tries=0
:new_work_folder
set /a tries+=1
set "WORK=%TEMP%\Pinnix-selftest-%RANDOM%%RANDOM%"
call :clear_errorlevel
mkdir "%WORK%" 2>nul
if not errorlevel 1 goto work_folder_made
if %tries% lss 100 goto new_work_folder
setlocal EnableDelayedExpansion
echo selftest: cannot make a folder of its own in %%TEMP%%, !TEMP!
endlocal
exit /b 2
:work_folder_made
set "REPORT=%WORK%\selftest-report.txt"
mkdir "%WORK%\temp"
rem The programs' own temporary files go into it too.
set "TEMP=%WORK%\temp"
set "TMP=%WORK%\temp"
rem GoogleTest shows the failed tests alone.
set "GTEST_BRIEF=1"
set "GTEST_COLOR=no"
set "PINNIX_KERNEL32_REPORT=%WORK%\kernel32-differences.txt"

rem A folder's name may hold & ( ) and the like, which cmd.exe would take for its own where
rem %NAME% puts them into a line; !NAME! puts them in as text. The kit's folder is named in
rem the report by kit_check.exe, which reads it from Windows, not from cmd.exe.
setlocal EnableDelayedExpansion
echo Pinnix self-test: the report goes to !REPORT!
> "!REPORT!" echo Pinnix self-test, kit @KIT_NAME@
>>"!REPORT!" echo work folder: !WORK!
endlocal
>>"%REPORT%" echo started: %DATE% %TIME%
>>"%REPORT%" echo.
>>"%REPORT%" echo == The system, the kit's folders and its files, by kit_check.exe
>>"%REPORT%" echo ver:
ver >>"%REPORT%"
>>"%REPORT%" echo PROCESSOR_IDENTIFIER: %PROCESSOR_IDENTIFIER%
>>"%REPORT%" echo PROCESSOR_ARCHITECTURE of cmd.exe: %PROCESSOR_ARCHITECTURE%, PROCESSOR_ARCHITEW6432: %PROCESSOR_ARCHITEW6432%
rem No test runs before the kit has said what it runs on, and found its folders usable and
rem its files its own: a test's result would not be true otherwise. First, cmd.exe must read
rem the kit's folder as it is: Wine's drops a %% from %%~dp0, and then finds nothing there,
rem and gives nothing for a folder too long to be its current one.
if defined KIT if exist "%KIT%\selftest.cmd" goto kit_folder_read
setlocal EnableDelayedExpansion
>>"!REPORT!" echo CANNOT RUN HERE: cmd.exe reads the kit's folder as "!KIT!",
endlocal
>>"%REPORT%" echo   where there is no selftest.cmd: the folder's name holds a character that cmd.exe
>>"%REPORT%" echo   takes for its own, such as %%, or its path is too long for cmd.exe.
>>"%REPORT%" echo   What to do: extract the kit again into a folder with a short name of plain letters,
>>"%REPORT%" echo   for example C:\PinnixTest, and run selftest.cmd there.
>>"%REPORT%" echo.
call :failed "the kit's folder" "cmd.exe cannot read its name; no test ran"
goto finish
:kit_folder_read
if not exist "%KIT%\kit_check.exe" (
  call :failed "the kit's check" "kit_check.exe is missing: extract the whole zip again, into a new folder"
  goto finish
)
"%KIT%\kit_check.exe" kit_files.sha256 >>"%REPORT%"
set "status=%errorlevel%"
>>"%REPORT%" echo.
if "%status%"=="0" goto kit_checked
if "%status%"=="1" (
  call :failed "the kit's check" "the kit cannot run in these folders, as said above; no test ran"
) else if "%status%"=="2" (
  call :failed "the kit's check" "the kit's files are not as built, as said above; no test ran"
) else (
  call :failed "the kit's check" "kit_check.exe could not run, exit status %status%: extract the whole zip again, into a new folder; no test ran"
)
goto finish
:kit_checked

call :program boundary_tests.exe "the module through its boundary, loaded as the host loads it"
call :program unit_tests.exe "value conversion, and the INI text model against this kernel32"
call :program load_cycle_test.exe "loading and unloading the module leaves nothing behind"
for %%S in (session settings mistakes commands) do call :session %%S
call :command_lines

>>"%REPORT%" echo == The INI corpus: where this kernel32 reads differently from the model, ini_text
>>"%REPORT%" echo Each case that differs, listed in known_differences.txt or not, with both
>>"%REPORT%" echo results, and each listed case that reads the same here:
if exist "%PINNIX_KERNEL32_REPORT%" (
  type "%PINNIX_KERNEL32_REPORT%" >>"%REPORT%"
) else (
  >>"%REPORT%" echo   none: every case reads the same both ways, and none is listed
)
>>"%REPORT%" echo.

:finish
>>"%REPORT%" echo finished: %DATE% %TIME%
>>"%REPORT%" echo %passed% passed, %failed% failed
rem A failed run shows its report where it ran too: in a Command Prompt, or a CI step's log.
if %failed% gtr 0 type "%REPORT%"
setlocal EnableDelayedExpansion
echo %passed% passed, %failed% failed; the report is !REPORT!
endlocal
if %failed% gtr 0 exit /b 1
exit /b 0

rem :program NAME WHAT - runs the test program NAME and reports its result; a program that
rem could not run is said to be so, not taken for a failed test.
:program
>>"%REPORT%" echo == %~1: %~2
echo running %~1
if not exist "%KIT%\%~1" (
  call :failed "%~1" "cannot run: the file is missing"
  >>"%REPORT%" echo.
  exit /b 0
)
"%KIT%\%~1" >"%WORK%\%~n1.log" 2>&1
set "status=%errorlevel%"
if "%status%"=="0" (
  call :passed "%~1"
) else if "%status%"=="9009" (
  call :failed "%~1" "cannot run: cmd.exe could not start it, exit status 9009; its output:"
  type "%WORK%\%~n1.log" >>"%REPORT%"
) else if %status% lss 0 (
  call :failed "%~1" "did not run to its end: Windows ended it with status %status%, a crash or a DLL it could not load; its output:"
  type "%WORK%\%~n1.log" >>"%REPORT%"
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

:clear_errorlevel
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
