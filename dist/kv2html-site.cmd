@echo off
rem kv2html-site: converts every Korvane source (.kv) below a folder into a site folder:
rem a copy of each source at the same path below the site, and its page beside the copy
rem (prog.kv and prog.kv.html). The sources are left as they are. In cmd:
rem
rem   kv2html-site [-TABSIZE] SOURCE-FOLDER SITE-FOLDER
rem
rem for example "kv2html-site -8 src site", tabs as 8 spaces (4 unless given). A later
rem run converts only the sources changed since (newer than their copies) and those
rem whose copy or page is missing; every page is remade when the tab width or the
rem program changes (the settings are kept in SITE-FOLDER\.kv2html-settings). It runs
rem the kv2html.exe beside this script, else the one on PATH. Exit status 1 when any
rem page failed (its message says why), 2 for wrong arguments.
rem
rem Each page is made in its copy's folder with the copy's bare name as the source, so
rem its title is that name and its "plain text" link leads to the copy beside it. A name
rem that starts with "-" is given as ./-name, so that it is not taken for an option.
rem
rem Every name is used inside quotes, from a variable set in an earlier line, and
rem printed through a FOR variable: so cmd keeps spaces, & ! ^, per cent signs and any
rem language as they are. (Wine's cmd loses per cent signs in names; Windows' does not.)
setlocal EnableExtensions DisableDelayedExpansion

set "tab=4"
set "arg=%~1"
if defined arg if "%arg:~0,1%"=="-" (set "tab=%arg:~1%" & shift)
if "%~2"=="" goto usage
if not "%~3"=="" goto usage
for %%d in ("%~1") do set "src=%%~fd"
for %%d in ("%~2") do set "site=%%~fd"
if "%src:~-1%"=="\" set "src=%src:~0,-1%"
if "%site:~-1%"=="\" set "site=%site:~0,-1%"
if not exist "%src%\" (echo kv2html-site: no folder "%src%" 1>&2 & exit /b 2)

set "exe=%~dp0kv2html.exe"
if not exist "%exe%" for %%e in (kv2html.exe) do set "exe=%%~$PATH:e"
if not defined exe (
    echo kv2html-site: kv2html.exe is neither beside this script nor on PATH 1>&2
    exit /b 1
)
if not exist "%site%\" mkdir "%site%"
if not exist "%site%\" exit /b 1

rem What the pages are made with: another program or tab width remakes every page.
for %%e in ("%exe%") do set "settings=%%~fe %%~ze %%~te -%tab%"
set "stamp=%site%\.kv2html-settings"
set "old="
if exist "%stamp%" set /p old=<"%stamp%"
set "all=1"
if "%old%"=="%settings%" set "all="

set "newer=%TEMP%\kv2html-site-%RANDOM%.txt"
set "failed="
set "dir="
call :walk
del "%newer%" 2>nul
for %%s in ("%settings%") do echo %%~s>"%stamp%"
if defined failed exit /b 1
exit /b 0

rem Converts the sources in the folder dir (empty, or a path ending in \) below the
rem source folder, then those in its subfolders, except a site inside the source folder.
:walk
if /i "%src%\%dir%"=="%site%\" exit /b 0
rem Patterns are given from inside the folder: Wine's cmd takes no quoted pattern.
pushd "%src%\%dir%"
for %%f in (*.kv) do (
    set "name=%%~nxf"
    call :convert
)
for /d %%d in (*) do (
    set "dir=%dir%%%~nxd\"
    call :walk
)
popd
exit /b 0

rem Copies the source dir\name into the site and makes its page, unless both are there
rem and the copy is as new as the source.
:convert
set "source=%src%\%dir%%name%"
set "folder=%site%\%dir%"
set "copy=%site%\%dir%%name%"
set "argument=%name%"
if "%name:~0,1%"=="-" set "argument=./%name%"
set "make=%all%"
if not exist "%copy%" set "make=1"
if not exist "%copy%.html" set "make=1"
rem xcopy /d /l lists the source, by its full path, only if it is newer than the copy.
if not defined make xcopy /d /l /y "%source%" "%folder%" >"%newer%" 2>nul
if not defined make find ":" <"%newer%" >nul
if not defined make if not errorlevel 1 set "make=1"
if not defined make exit /b 0
for %%p in ("%dir%%name%.html") do echo %%~p
rem The old page goes first, so that a failed run leaves none to be taken as made.
if not exist "%copy%.html\" del "%copy%.html" 2>nul
if not exist "%folder%" mkdir "%folder%"
copy /b /y "%source%" "%copy%" >nul
if errorlevel 1 (set "failed=1" & exit /b 1)
pushd "%folder%"
"%exe%" -%tab% "%argument%" ".\%name%.html"
if errorlevel 1 set "failed=1"
popd
exit /b 0

:usage
echo usage: kv2html-site [-TABSIZE] SOURCE-FOLDER SITE-FOLDER 1>&2
exit /b 2
