// ostrel_sim: a small FMI 2.0 co-simulation host.
//
// Loads an unpacked FMU folder (modelDescription.xml next to
// binaries/linux64/<modelIdentifier>.so), resolves the fmi2 functions the
// simulator needs and drives one instance through them. Only Real variables
// are served. Every call checks its status; a failure throws fmu_error with a
// message that names the call and the FMU.
#ifndef OSTREL_SIM_FMU_HOST_H
#define OSTREL_SIM_FMU_HOST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_sim {

class fmu_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One ScalarVariable of the model description.
struct fmu_variable {
    std::string name;
    std::uint32_t value_reference = 0;
    std::string type;      // "Real", "Integer", "Boolean", "String" or "Enumeration"
    std::string causality; // as written; "local" when absent
};

// What the host takes from modelDescription.xml.
struct model_description {
    std::string fmi_version;
    std::string model_name;
    std::string guid;
    std::string model_identifier; // of the CoSimulation element
    std::vector<fmu_variable> variables;
};

// Parses the text of a modelDescription.xml. Throws fmu_error when it is not
// an FMI 2.0 co-simulation description or a variable is malformed.
model_description parse_model_description(const std::string &xml);

class fmu_host {
  public:
    // Reads dir/modelDescription.xml and loads the shared library it names.
    explicit fmu_host(const std::string &dir);
    ~fmu_host();
    fmu_host(const fmu_host &) = delete;
    fmu_host &operator=(const fmu_host &) = delete;

    const model_description &description() const;
    const std::string &directory() const; // absolute path of the folder
    const std::string &library_path() const;
    std::string fmi_version() const;    // what the library answers
    std::string types_platform() const; // what the library answers

    void instantiate(const std::string &instance_name);
    void setup_experiment(double start_time, double stop_time);
    void enter_initialization_mode();
    void exit_initialization_mode();
    void do_step(double current_communication_point, double step_size);
    void terminate();
    void free_instance();

    // Value reference of the Real variable called name; throws when there is
    // none. Resolve once, then use the reference in the loop.
    std::uint32_t real_reference(const std::string &name) const;
    bool has_variable(const std::string &name) const;

    void set_real(const std::uint32_t *vr, std::size_t n, const double *values);
    void get_real(const std::uint32_t *vr, std::size_t n, double *values);
    void set_real(const std::string &name, double value);
    double get_real(const std::string &name);

  private:
    struct api;
    std::string dir_;
    std::string library_path_;
    model_description md_;
    std::map<std::string, std::size_t> by_name_;
    void *library_ = nullptr;
    std::unique_ptr<api> api_;
    void *instance_ = nullptr;
    std::string instance_name_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_FMU_HOST_H
