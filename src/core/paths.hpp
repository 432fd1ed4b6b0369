// The program's two folders: the bundle folder with its read-only data files
// (templates/, static/, HELP.html) and the data folder with the database,
// uploads and generated keys.
#pragma once

#include <filesystem>
#include <string>

namespace wagbury::core {

// True when running as an installed package rather than from the
// development tree: the bundle's data files sit beside the executable
// (or in ../share/wagburycrm) instead of in the source tree.
bool is_packaged();

// The folder holding templates/, static/ and HELP.html.
std::filesystem::path _bundle_dir();

// The data folder:
//  1. WAGBURY_DATA_DIR, trimmed, when not empty (created with its parents);
//  2. packaged: "WagburyCRM" inside APPDATA, or inside the home folder when
//     APPDATA is unset (created);
//  3. development: the folder holding the program's own files.
// Throws std::filesystem::filesystem_error when the folder cannot be made.
// Calling it again gives the same folder.
std::filesystem::path _data_dir();

// The rule above as a pure function of its inputs (for tests).
struct DataDirInputs {
    std::string wagbury_data_dir;  // WAGBURY_DATA_DIR as set, untrimmed
    bool packaged = false;
    std::string appdata;  // APPDATA, empty when unset
    std::string home;     // the home folder
    std::filesystem::path bundle;
};
std::filesystem::path resolve_data_dir(const DataDirInputs& in);

// <data>/crm.db and <data>/uploads/dogs/.
std::filesystem::path DB_PATH();
std::filesystem::path UPLOAD_DIR();

// The folder of the running executable (empty when it cannot be found).
std::filesystem::path executable_dir();

// Writes `content` to `path`, creating it readable and writable by its owner
// only (0600); an existing file is replaced atomically.
void write_private_file(const std::filesystem::path& path, const std::string& content);

}  // namespace wagbury::core
