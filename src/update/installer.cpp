/*
 * Replaces the installed application by means of a script that outlives it. install() writes the
 * platform's script to disk, starts it detached with the process id, archive, folder, executable
 * name and log path, and then ends the application. The script waits for that process to go,
 * unpacks the archive into a temporary folder, copies the files over the installation and starts
 * the executable again. The texts and the argument builders depend on each other: parameter names
 * and order must match on both sides.
 */
#include "update/installer.h"

#include <fstream>
#include <stdexcept>

#include "platform/process.h"

namespace norvane {

namespace {

// Paths cross to the scripts as UTF-8 on both platforms.
std::string utf8Of(const std::filesystem::path& path) {
    // In C++20 u8string() returns char8_t text, which does not convert to std::string, so the
    // units are copied one by one. path.string() would use the narrow code page on Windows and
    // could lose letters of a folder name.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Every path goes through -LiteralPath or a .NET call, so brackets in a folder name are not wildcards.
// The byte-order mark is part of the literal: MinGW's g++ 12 at -O1 reports a false overread when a short
// std::string is joined to the long text.
const char* const windowsScriptText =
    "\xEF\xBB\xBF"
    R"PS(param(
    [Parameter(Mandatory = $true)][int]$ProcessId,
    [Parameter(Mandatory = $true)][string]$Zip,
    [Parameter(Mandatory = $true)][string]$Dest,
    [Parameter(Mandatory = $true)][string]$Exe,
    [Parameter(Mandatory = $true)][string]$Log
)
$ErrorActionPreference = 'Stop'

function Write-Log([string]$Message) {
    try {
        $line = (Get-Date -Format 's') + ' ' + $Message
        Add-Content -LiteralPath $Log -Value $line -Encoding UTF8
    } catch {
    }
}

try {
    Write-Log "ожидание завершения процесса $ProcessId"
    try {
        Wait-Process -Id $ProcessId -Timeout 60 -ErrorAction Stop
    } catch {
    }
    # Files of a running application are in use: copying over them would leave a broken installation.
    if (Get-Process -Id $ProcessId -ErrorAction SilentlyContinue) {
        Write-Log "процесс $ProcessId не завершился: обновление не применено"
        exit 1
    }
    $staging = [System.IO.Path]::Combine([System.IO.Path]::GetTempPath(), 'norvane-update-' + [guid]::NewGuid().ToString('N'))
    [System.IO.Directory]::CreateDirectory($staging) | Out-Null
    Expand-Archive -LiteralPath $Zip -DestinationPath $staging -Force
    if (-not (Test-Path -LiteralPath ([System.IO.Path]::Combine($staging, $Exe)) -PathType Leaf)) {
        throw "в архиве нет $Exe"
    }
    # robocopy reads a quoted path ending in a backslash as an escaped quote. A drive root keeps its own
    # backslash: Z: alone is a relative path (and a root has no space that would need quotes).
    $target = $Dest.TrimEnd('\')
    $root = [System.IO.Path]::GetPathRoot($Dest)
    if ($target.Length -lt $root.Length) {
        $target = $root
    }
    & robocopy $staging $target /E /IS /IT /NFL /NDL /NJH /NJS /NP | Out-Null
    if ($LASTEXITCODE -ge 8) {
        throw "robocopy вернул код $LASTEXITCODE"
    }
    Remove-Item -LiteralPath $staging -Recurse -Force
    Write-Log "обновление применено"
} catch {
    Write-Log ("ошибка обновления: " + $_.Exception.Message)
}
# Start-Process reads its path as a wildcard pattern, so a folder named with [ or ] would not be found.
$restart = New-Object System.Diagnostics.ProcessStartInfo
$restart.FileName = [System.IO.Path]::Combine($Dest, $Exe)
$restart.WorkingDirectory = $Dest
$restart.UseShellExecute = $true
[System.Diagnostics.Process]::Start($restart) | Out-Null
)PS";

// Reads the positional arguments in the order in which linuxInstallerArguments() lists them; a
// change to one needs the same change to the other. It ends with a line break, so the wait_seconds
// assignment can follow directly.
const char* const linuxScriptHead = R"SH(#!/bin/sh
# Applies a downloaded update once the application has exited, then starts the application again.
# Arguments: process id, archive (.tar.gz), installation folder, executable name, log file.
pid=$1
archive=$2
dest=$3
exe=$4
log_file=$5
)SH";

// Expects wait_seconds to be assigned before it. With 60 it sleeps up to 60 times, one second
// each, and gives up if the process is still alive at the next look; that path exits without a
// restart, since the application still runs. After a failed apply it logs the reason and still
// starts the executable found in the folder. Copying adds and overwrites, so files the archive
// lacks stay in place.
const char* const linuxScriptBody = R"SH(
log() {
    printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S')" "$1" >>"$log_file" 2>/dev/null || true
}

# An ended process its parent has not yet reaped still answers kill -0; it counts as gone.
alive() {
    kill -0 "$pid" 2>/dev/null || return 1
    if [ -r "/proc/$pid/status" ] && grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; then
        return 1
    fi
    return 0
}

apply() {
    staging=$(mktemp -d "${TMPDIR:-/tmp}/norvane-update-XXXXXXXXXXXX") || {
        failure="не удалось создать временную папку"
        return 1
    }
    tar -xzf "$archive" -C "$staging" >/dev/null 2>&1 || {
        failure="tar вернул код $?"
        return 1
    }
    [ -f "$staging/$exe" ] || {
        failure="в архиве нет $exe"
        return 1
    }
    # Entry by entry: copying "$staging/." would give the installation folder the staging folder's private
    # mode. Each entry keeps the mode the archive gave it.
    for entry in "$staging"/* "$staging"/.[!.]* "$staging"/..?*; do
        [ -e "$entry" ] || [ -h "$entry" ] || continue
        cp -R -p "$entry" "$dest/" >/dev/null 2>&1 || {
            failure="cp вернул код $?"
            return 1
        }
    done
    rm -rf "$staging" || {
        failure="rm вернул код $?"
        return 1
    }
    return 0
}

log "ожидание завершения процесса $pid"
waited=0
while alive; do
    if [ "$waited" -ge "$wait_seconds" ]; then
        # Files of a running application are in use: copying over them would leave a broken installation.
        log "процесс $pid не завершился: обновление не применено"
        exit 1
    fi
    sleep 1
    waited=$((waited + 1))
done

if apply; then
    log "обновление применено"
else
    log "ошибка обновления: $failure"
fi
cd "$dest" 2>/dev/null || cd /
"$dest/$exe" </dev/null >/dev/null 2>&1 &
exit 0
)SH";

void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the test brings out errors that appear only when the buffer is flushed, such
    // as a full disk. It also means the complete script is handed over before another process
    // opens it.
    out.close();
    if (!out) throw std::runtime_error("Не удалось записать " + utf8Of(file));
}

}  // namespace

RunningApplication RunningApplication::self() { return {currentProcessId(), runningExecutable()}; }

// Wait-Process raises an error both on a timeout and when the process has already gone, so the
// script ignores it and lets the following Get-Process decide. Robocopy codes below 8 report
// success, for example 1 for copied files; only 8 and above are failures. An error in unpacking or
// copying is logged and the application is started anyway, but a process that is still running
// ends the script without a restart.
std::string windowsUpdateScript() { return windowsScriptText; }

// The wait limit is placed between the two texts as a shell assignment, such as wait_seconds=60,
// because the loop in the body reads it. A limit of 0 gives up at the first look if the process is
// still alive.
std::string linuxUpdateScript(int waitSeconds) {
    return std::string(linuxScriptHead) + "wait_seconds=" + std::to_string(waitSeconds) + "\n" +
           linuxScriptBody;
}

std::vector<std::string> windowsInstallerArguments(const std::filesystem::path& script, int processId,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& dest, const std::string& exe,
                                                   const std::filesystem::path& log) {
    // PowerShell passes everything after the -File path to the script, so its own options must
    // stand before it. The names that follow must match the script's param block, where all five
    // are mandatory. Bypass lets the unsigned script run whatever the user's execution policy is,
    // and -NoProfile keeps profile scripts from running first.
    return {"-NoProfile",
            "-ExecutionPolicy",
            "Bypass",
            "-WindowStyle",
            "Hidden",
            "-File",
            utf8Of(script),
            "-ProcessId",
            std::to_string(processId),
            "-Zip",
            utf8Of(archive),
            "-Dest",
            utf8Of(dest),
            "-Exe",
            exe,
            "-Log",
            utf8Of(log)};
}

std::vector<std::string> linuxInstallerArguments(const std::filesystem::path& script, int processId,
                                                 const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest, const std::string& exe,
                                                 const std::filesystem::path& log) {
    // The script path comes first because sh takes it as the file to run; the other five become $1
    // to $5.
    return {utf8Of(script), std::to_string(processId), utf8Of(archive), utf8Of(dest), exe, utf8Of(log)};
}

// An empty exitProcess is replaced here, so install() can call exitProcess_ without a test.
// waitSeconds reaches only the Linux script.
ScriptInstaller::ScriptInstaller(std::filesystem::path dir, std::function<void()> exitProcess,
                                 RunningApplication application, int waitSeconds)
    : dir_(std::move(dir)),
      exitProcess_(exitProcess ? std::move(exitProcess) : [] { endProcessNow(0); }),
      application_(std::move(application)),
      waitSeconds_(waitSeconds) {}

std::filesystem::path ScriptInstaller::scriptFile() const {
#ifdef _WIN32
    return dir_ / "apply-update.ps1";
#else
    return dir_ / "apply-update.sh";
#endif
}

InstallOutcome ScriptInstaller::install(const std::filesystem::path& archive) {
    std::filesystem::create_directories(dir_);
    const std::filesystem::path script = scriptFile();
    // The update goes into the folder of the running executable, and the same file name is looked
    // for in the archive and started afterwards. An archive whose executable has another name is
    // therefore not applied.
    const std::filesystem::path dest = application_.executable.parent_path();
    const std::string exe = utf8Of(application_.executable.filename());
#ifdef _WIN32
    // The Windows script waits its fixed 60 seconds.
    writeFile(script, windowsUpdateScript());
    startDetachedProcess(systemPowerShell(), windowsInstallerArguments(script, application_.processId,
                                                                       archive, dest, exe, logFile()));
#else
    writeFile(script, linuxUpdateScript(waitSeconds_));
    startDetachedProcess(
        "/bin/sh", linuxInstallerArguments(script, application_.processId, archive, dest, exe, logFile()));
#endif
    // Must come after the script has started: it waits for this very process to end before it
    // copies. If writing or starting throws, this line is not reached and the application keeps
    // running.
    exitProcess_();
    return InstallOutcome::started;
}

std::unique_ptr<UpdateInstaller> platformInstaller(const std::filesystem::path& dataFolder) {
    return std::make_unique<ScriptInstaller>(dataFolder / "update");
}

}  // namespace norvane
