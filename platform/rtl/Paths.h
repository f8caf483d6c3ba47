// Path rules of the run-time layer, written once and parameterised by path style, so that the
// Windows rules and the POSIX rules can both be tested on any host.
#pragma once

#include <QString>

enum class TPathStyle { Windows, Posix };

// The style of the host the program runs on.
TPathStyle HostPathStyle();

// Folder part: everything up to and including the last delimiter ("\" or ":" in Windows style,
// "/" in POSIX style); empty when there is none.
QString ExtractFilePath(const QString& path, TPathStyle style = HostPathStyle());
// File-name part: everything after the last delimiter; the whole text when there is none.
// Shares the path's characters rather than copying them (see ExtractFileExt).
QString ExtractFileName(const QString& path, TPathStyle style = HostPathStyle());
// Extension part: from the last "." to the end, when the last of ".", and the delimiters is a
// "." that is not the first character; empty otherwise. Like the name part, a tail of the path
// that shares its characters: cheap to take, and as independent as any copy, but holding all of
// the path's storage while it lives; copy it out to keep it long.
QString ExtractFileExt(const QString& path, TPathStyle style = HostPathStyle());
// The same, taking over a temporary's characters (the extension of a lowercased name).
QString ExtractFileExt(QString&& path, TPathStyle style = HostPathStyle());
// The path with its extension (as ExtractFileExt finds it) replaced by ext; ext appended when
// the path has none.
QString ChangeFileExt(const QString& path, const QString& ext, TPathStyle style = HostPathStyle());

struct TPath {
    // Join of a folder and a name: the folder, then the style's delimiter unless the folder ends
    // in one of the style's join delimiters ("\", "/", ":" / "/"), then the name. An empty folder
    // gets the delimiter too.
    static QString Combine(const QString& folder, const QString& name, TPathStyle style = HostPathStyle());
};

// Full path of the running executable (the program's own module, not the command line).
QString GetModuleFileName();
// Makes GetModuleFileName report another path while not empty (tests place the executable's
// folder and settings file in a temporary folder this way).
void SetModuleFileNameOverride(const QString& path);
// The user's roaming application-data folder without a trailing delimiter; empty when it cannot
// be found. On POSIX: $XDG_CONFIG_HOME, else $HOME/.config, each only when absolute; a folder
// that is the root alone stays "/".
QString GetRoamingAppDataFolder();

// File existence test on a path exactly as passed in: a file (links followed) that is not a
// folder; a dangling link or a link to a folder is not.
bool FileExists(const QString& path);
