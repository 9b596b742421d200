// libFuzzer entry over the SQL restore: any archive bytes unpack into a fresh target or are
// refused, and nothing is ever written outside the target.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.h"
#include "sql/src/db/backup.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fs::temp_directory_path().string() + "/sql_restore_fuzz_" + std::to_string(::getpid());
    fs::remove_all(root);
    fs::create_directories(root + "/jail");
    const std::string archive = root + "/jail/in.tar.gz";
    if (!base::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
    (void)sql::restore_backup(archive, root + "/jail/t");
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename() != "jail") __builtin_trap();
    }
    for (const auto& e : fs::directory_iterator(root + "/jail")) {
        const std::string n = e.path().filename().string();
        if (n != "in.tar.gz" && n != "t") __builtin_trap();
    }
    fs::remove_all(root);
    return 0;
}
