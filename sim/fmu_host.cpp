#include "fmu_host.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

// Only for the types of the fmi2 functions: the host resolves them from the
// loaded library and never links against it.
#include "ostrel_fmi2.h"

namespace ostrel_sim {

namespace {

const char *const description_file = "modelDescription.xml";

bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// The attribute's text; has is false when the attribute is absent.
std::string attribute(const xmlNode *node, const char *name, bool *has = nullptr)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (has != nullptr) {
        *has = value != nullptr;
    }
    if (value == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

struct doc_deleter {
    void operator()(xmlDoc *doc) const
    {
        xmlFreeDoc(doc);
    }
};

} // namespace

model_description parse_model_description(const std::string &xml)
{
    const std::string what = std::string(description_file) + ": ";
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
        throw fmu_error(what + "too large");
    }
    std::unique_ptr<xmlDoc, doc_deleter> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), description_file, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        const xmlError *e = xmlGetLastError();
        std::string why = e != nullptr && e->message != nullptr ? e->message : "parse error";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
            why.pop_back();
        }
        throw fmu_error(what + "not well-formed XML (line " +
                        std::to_string(e != nullptr ? e->line : 0) + ": " + why + ")");
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "fmiModelDescription")) {
        throw fmu_error(what + "the root element is not fmiModelDescription");
    }
    model_description md;
    md.fmi_version = attribute(root, "fmiVersion");
    if (md.fmi_version.rfind("2.", 0) != 0) {
        throw fmu_error(what + "fmiVersion '" + md.fmi_version + "' is not 2.0");
    }
    md.model_name = attribute(root, "modelName");
    md.guid = attribute(root, "guid");
    bool have_variables = false;
    for (const xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (named(n, "CoSimulation") && md.model_identifier.empty()) {
            md.model_identifier = attribute(n, "modelIdentifier");
            if (md.model_identifier.empty()) {
                throw fmu_error(what + "CoSimulation has no modelIdentifier");
            }
        } else if (named(n, "ModelVariables")) {
            have_variables = true;
            for (const xmlNode *v = n->children; v != nullptr; v = v->next) {
                if (!named(v, "ScalarVariable")) {
                    continue;
                }
                fmu_variable var;
                var.name = attribute(v, "name");
                bool has_vr = false;
                const std::string vr = attribute(v, "valueReference", &has_vr);
                const char *end = vr.data() + vr.size();
                const auto [ptr, ec] = std::from_chars(vr.data(), end, var.value_reference);
                if (var.name.empty() || !has_vr || vr.empty() || ec != std::errc() || ptr != end) {
                    throw fmu_error(what + "ScalarVariable '" + var.name +
                                    "' lacks a name or a valid valueReference");
                }
                bool has_causality = false;
                var.causality = attribute(v, "causality", &has_causality);
                if (!has_causality) {
                    var.causality = "local";
                }
                for (const xmlNode *t = v->children; t != nullptr; t = t->next) {
                    if (t->type == XML_ELEMENT_NODE) {
                        var.type = reinterpret_cast<const char *>(t->name);
                        const std::string start = attribute(t, "start", &var.has_start);
                        if (var.has_start && var.type == "Real") {
                            char *rest = nullptr;
                            var.start = std::strtod(start.c_str(), &rest);
                            if (start.empty() || *rest != '\0') {
                                throw fmu_error(what + "ScalarVariable '" + var.name +
                                                "' has a start value that is not a number");
                            }
                        }
                        break;
                    }
                }
                md.variables.push_back(std::move(var));
            }
        }
    }
    if (md.model_identifier.empty()) {
        throw fmu_error(what + "no CoSimulation element: not a co-simulation FMU");
    }
    if (!have_variables) {
        throw fmu_error(what + "no ModelVariables element");
    }
    return md;
}

struct fmu_host::api {
    decltype(&::fmi2Instantiate) instantiate = nullptr;
    decltype(&::fmi2FreeInstance) free_instance = nullptr;
    decltype(&::fmi2SetupExperiment) setup_experiment = nullptr;
    decltype(&::fmi2EnterInitializationMode) enter_initialization_mode = nullptr;
    decltype(&::fmi2ExitInitializationMode) exit_initialization_mode = nullptr;
    decltype(&::fmi2Reset) reset = nullptr;
    decltype(&::fmi2Terminate) terminate = nullptr;
    decltype(&::fmi2GetReal) get_real = nullptr;
    decltype(&::fmi2SetReal) set_real = nullptr;
    decltype(&::fmi2DoStep) do_step = nullptr;
};

namespace {

template <class Fn> void resolve(void *library, const std::string &path, const char *symbol, Fn &fn)
{
    dlerror();
    void *address = dlsym(library, symbol);
    if (address == nullptr) {
        throw fmu_error(path + " does not export " + symbol);
    }
    fn = reinterpret_cast<Fn>(address);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fmu_error("FMU has no " + std::string(description_file) + " (" + path + ")");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ignore_log(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...)
{
}

} // namespace

fmu_host::fmu_host(const std::string &path)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        throw fmu_error("FMU " + path + " does not exist");
    }
    if (std::filesystem::is_directory(status)) {
        dir_ = std::filesystem::absolute(path).lexically_normal().string();
        while (dir_.size() > 1 && dir_.back() == '/') {
            dir_.pop_back();
        }
    } else {
        unpacked_ = std::make_unique<temp_folder>();
        unpack_fmu(path, unpacked_->path());
        dir_ = unpacked_->path();
    }
    md_ = parse_model_description(read_file(dir_ + "/" + description_file));

    const std::string library = dir_ + "/binaries/linux64/" + md_.model_identifier + ".so";
    const std::string shown = "binaries/linux64/" + md_.model_identifier + ".so";
    if (!std::filesystem::is_regular_file(library, ec)) {
        throw fmu_error("FMU lacks its binary " + shown);
    }
    library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char *why = dlerror();
        throw fmu_error("cannot load " + shown + ": " + (why != nullptr ? why : "dlopen failed"));
    }
    api_ = std::make_unique<api>();
    try {
        api &f = *api_;
        resolve(library_, shown, "fmi2Instantiate", f.instantiate);
        resolve(library_, shown, "fmi2FreeInstance", f.free_instance);
        resolve(library_, shown, "fmi2SetupExperiment", f.setup_experiment);
        resolve(library_, shown, "fmi2EnterInitializationMode", f.enter_initialization_mode);
        resolve(library_, shown, "fmi2ExitInitializationMode", f.exit_initialization_mode);
        resolve(library_, shown, "fmi2Reset", f.reset);
        resolve(library_, shown, "fmi2Terminate", f.terminate);
        resolve(library_, shown, "fmi2GetReal", f.get_real);
        resolve(library_, shown, "fmi2SetReal", f.set_real);
        resolve(library_, shown, "fmi2DoStep", f.do_step);
    } catch (...) {
        dlclose(library_);
        throw;
    }
}

fmu_host::~fmu_host()
{
    if (instance_ != nullptr) {
        api_->free_instance(instance_);
    }
    dlclose(library_);
}

const model_description &fmu_host::description() const
{
    return md_;
}

const fmu_variable *fmu_host::find_real(const std::string &name) const
{
    for (const fmu_variable &v : md_.variables) {
        if (v.name == name && v.type == "Real") {
            return &v;
        }
    }
    return nullptr;
}

std::uint32_t fmu_host::real_reference(const std::string &name) const
{
    const fmu_variable *v = find_real(name);
    if (v == nullptr) {
        throw fmu_error("FMU lacks variable '" + name + "'");
    }
    return v->value_reference;
}

void fmu_host::failed(const char *call, int status) const
{
    throw fmu_error(std::string(call) + " answered status " + std::to_string(status));
}

void fmu_host::instantiate(const std::string &instance_name)
{
    static const fmi2CallbackFunctions callbacks = {ignore_log, std::calloc, std::free, nullptr,
                                                    nullptr};
    instance_name_ = instance_name;
    const std::string resources = "file://" + dir_ + "/resources";
    instance_ = api_->instantiate(instance_name_.c_str(), fmi2CoSimulation, md_.guid.c_str(),
                                  resources.c_str(), &callbacks, fmi2False, fmi2False);
    if (instance_ == nullptr) {
        throw fmu_error("fmi2Instantiate failed");
    }
}

void fmu_host::setup_experiment(double start_time, double stop_time)
{
    const int s =
        api_->setup_experiment(instance_, fmi2False, 0.0, start_time, fmi2True, stop_time);
    if (s != fmi2OK) {
        failed("fmi2SetupExperiment", s);
    }
}

void fmu_host::enter_initialization_mode()
{
    const int s = api_->enter_initialization_mode(instance_);
    if (s != fmi2OK) {
        failed("fmi2EnterInitializationMode", s);
    }
}

void fmu_host::exit_initialization_mode()
{
    const int s = api_->exit_initialization_mode(instance_);
    if (s != fmi2OK) {
        failed("fmi2ExitInitializationMode", s);
    }
}

void fmu_host::reset()
{
    const int s = api_->reset(instance_);
    if (s != fmi2OK) {
        failed("fmi2Reset", s);
    }
}

void fmu_host::terminate()
{
    const int s = api_->terminate(instance_);
    if (s != fmi2OK) {
        failed("fmi2Terminate", s);
    }
}

void fmu_host::free_instance()
{
    if (instance_ != nullptr) {
        api_->free_instance(instance_);
        instance_ = nullptr;
    }
}

void fmu_host::set_real(const std::uint32_t *vr, std::size_t n, const double *values)
{
    const int s = api_->set_real(instance_, vr, n, values);
    if (s != fmi2OK) {
        failed("fmi2SetReal", s);
    }
}

void fmu_host::get_real(const std::uint32_t *vr, std::size_t n, double *values)
{
    const int s = api_->get_real(instance_, vr, n, values);
    if (s != fmi2OK) {
        failed("fmi2GetReal", s);
    }
}

void fmu_host::do_step(double current_communication_point, double step_size)
{
    const int s = api_->do_step(instance_, current_communication_point, step_size, fmi2True);
    if (s != fmi2OK) {
        failed("fmi2DoStep", s);
    }
}

} // namespace ostrel_sim
