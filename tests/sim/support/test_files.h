// Test support: files read whole, and the scratch folders of a test program
// under OSTREL_SIM_TEST_DIR (its own folder in the build tree).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim_test {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// OSTREL_SIM_TEST_DIR/`name`, with nothing there: whatever an earlier run
// left is removed, and the code under test makes the folder.
inline std::string scratch_path(const std::string &name)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/" + name;
    std::filesystem::remove_all(dir);
    return dir;
}

// scratch_path(`name`), made as an empty folder.
inline std::string fresh_dir(const std::string &name)
{
    const std::string dir = scratch_path(name);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace sim_test
