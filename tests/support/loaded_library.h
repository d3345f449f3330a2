// A private, freshly loaded copy of a built deliverable, as an FMI host or
// a native plug-in loader would hold it.
//
// The library file is copied to a new temporary name and opened with
// dlopen(RTLD_NOW | RTLD_LOCAL), so every loaded_library starts from the
// library's load-time state, and two of them (of the same deliverable or of
// both) live side by side with their own signals. The copy is closed and
// removed when the object goes.
#pragma once

#include <dlfcn.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ostrel_test {

class loaded_library {
  public:
    explicit loaded_library(const std::string &built_path)
    {
        namespace fs = std::filesystem;
        const fs::path source(built_path);
        std::string pattern = (fs::temp_directory_path() / "ostrel-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        dir_ = pattern;
        copy_ = (fs::path(dir_) / source.filename()).string();
        fs::copy_file(source, copy_);
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char *why = dlerror();
            fs::remove_all(dir_);
            throw std::runtime_error(std::string("dlopen failed: ") + (why ? why : "?"));
        }
    }

    loaded_library(const loaded_library &) = delete;
    loaded_library &operator=(const loaded_library &) = delete;

    ~loaded_library()
    {
        dlclose(handle_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The address of an exported symbol, or null when the library lacks it.
    void *symbol(const char *name) const
    {
        return dlsym(handle_, name);
    }

    bool exports(const char *name) const
    {
        return symbol(name) != nullptr;
    }

    // An exported function, typed: fn<decltype(fmi2DoStep)>("fmi2DoStep").
    // Throws when the library lacks it.
    template <class Signature> Signature *fn(const char *name) const
    {
        return reinterpret_cast<Signature *>(required(name));
    }

    // An exported signal variable.
    double &signal(const char *name) const
    {
        return *static_cast<double *>(required(name));
    }

  private:
    void *required(const char *name) const
    {
        void *address = symbol(name);
        if (address == nullptr) {
            throw std::runtime_error(std::string("symbol not exported: ") + name);
        }
        return address;
    }

    std::string dir_;
    std::string copy_;
    void *handle_ = nullptr;
};

} // namespace ostrel_test

// Resolves the entry point of the same name from a loaded_library, typed
// after its declaration in the public headers.
#define OSTREL_FN(lib, name) ((lib).fn<decltype(name)>(#name))
