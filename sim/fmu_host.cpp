#include "fmu_host.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

// Only for the types of the fmi2 functions: the simulator resolves them from
// the loaded library and never links against it.
#include "ostrel_fmi2.h"

namespace ostrel_sim {

namespace {

// ---- modelDescription.xml -------------------------------------------------
// A model description is plain XML without mixed content; the host needs the
// attributes of three kinds of element and the type element inside each
// ScalarVariable, so a tag scanner is enough.

struct xml_tag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool closing = false;      // </name>
    bool self_closing = false; // <name ... />
};

bool is_name_char(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || ch == '_' || ch == '-' || ch == '.' || ch == ':';
}

bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

void append_utf8(std::string &out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string decode_entities(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) {
            throw fmu_error("modelDescription.xml: unterminated character reference");
        }
        const std::string_view ref = text.substr(i + 1, end - i - 1);
        if (ref == "amp") {
            out += '&';
        } else if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            unsigned long cp = 0;
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
                cp > 0x10ffff) {
                throw fmu_error("modelDescription.xml: bad character reference &" +
                                std::string(ref) + ";");
            }
            append_utf8(out, cp);
        } else {
            throw fmu_error("modelDescription.xml: unknown entity &" + std::string(ref) + ";");
        }
        i = end + 1;
    }
    return out;
}

// Reads the tag that starts at xml[pos] == '<' (not a comment, declaration or
// processing instruction); pos is left after its '>'.
xml_tag read_tag(const std::string &xml, std::size_t &pos)
{
    xml_tag tag;
    std::size_t i = pos + 1;
    if (i < xml.size() && xml[i] == '/') {
        tag.closing = true;
        ++i;
    }
    const std::size_t name_start = i;
    while (i < xml.size() && is_name_char(xml[i])) {
        ++i;
    }
    tag.name = xml.substr(name_start, i - name_start);
    if (tag.name.empty()) {
        throw fmu_error("modelDescription.xml: malformed tag");
    }
    for (;;) {
        while (i < xml.size() && is_space(xml[i])) {
            ++i;
        }
        if (i >= xml.size()) {
            throw fmu_error("modelDescription.xml: unterminated tag <" + tag.name + ">");
        }
        if (xml[i] == '>') {
            ++i;
            break;
        }
        if (xml[i] == '/' && i + 1 < xml.size() && xml[i + 1] == '>' && !tag.closing) {
            tag.self_closing = true;
            i += 2;
            break;
        }
        const std::size_t attr_start = i;
        while (i < xml.size() && is_name_char(xml[i])) {
            ++i;
        }
        std::string attr = xml.substr(attr_start, i - attr_start);
        while (i < xml.size() && is_space(xml[i])) {
            ++i;
        }
        if (attr.empty() || tag.closing || i >= xml.size() || xml[i] != '=') {
            throw fmu_error("modelDescription.xml: malformed attribute in <" + tag.name + ">");
        }
        ++i;
        while (i < xml.size() && is_space(xml[i])) {
            ++i;
        }
        if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) {
            throw fmu_error("modelDescription.xml: unquoted attribute " + attr + " in <" +
                            tag.name + ">");
        }
        const char quote = xml[i++];
        const std::size_t value_end = xml.find(quote, i);
        if (value_end == std::string::npos) {
            throw fmu_error("modelDescription.xml: unterminated attribute " + attr);
        }
        tag.attributes.emplace_back(
            std::move(attr), decode_entities(std::string_view(xml).substr(i, value_end - i)));
        i = value_end + 1;
    }
    pos = i;
    return tag;
}

const std::string *attribute(const xml_tag &tag, std::string_view name)
{
    for (const auto &[key, value] : tag.attributes) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

void skip_past(const std::string &xml, std::size_t &pos, std::string_view end_marker,
               const char *what)
{
    const std::size_t end = xml.find(end_marker, pos);
    if (end == std::string::npos) {
        throw fmu_error(std::string("modelDescription.xml: unterminated ") + what);
    }
    pos = end + end_marker.size();
}

std::uint32_t parse_value_reference(const std::string &text, const std::string &variable)
{
    std::uint32_t vr = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), vr);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        throw fmu_error("modelDescription.xml: variable " + variable + " has valueReference \"" +
                        text + "\", not an unsigned 32-bit number");
    }
    return vr;
}

// ---- Host callbacks --------------------------------------------------------

void host_logger(fmi2ComponentEnvironment, fmi2String instance_name, fmi2Status status,
                 fmi2String category, fmi2String message, ...)
{
    char text[1024];
    va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message != nullptr ? message : "", args);
    va_end(args);
    std::fprintf(stderr, "ostrel_sim: [%s] %s (status %d): %s\n",
                 instance_name != nullptr ? instance_name : "?",
                 category != nullptr ? category : "", static_cast<int>(status), text);
}

void *host_allocate(std::size_t nobj, std::size_t size)
{
    return std::calloc(nobj, size);
}

void host_free(void *obj)
{
    std::free(obj);
}

const fmi2CallbackFunctions host_callbacks = {host_logger, host_allocate, host_free, nullptr,
                                              nullptr};

const char *status_name(fmi2Status status)
{
    switch (status) {
    case fmi2OK:
        return "fmi2OK";
    case fmi2Warning:
        return "fmi2Warning";
    case fmi2Discard:
        return "fmi2Discard";
    case fmi2Error:
        return "fmi2Error";
    case fmi2Fatal:
        return "fmi2Fatal";
    case fmi2Pending:
        return "fmi2Pending";
    }
    return "an unknown status";
}

// fmuResourceLocation is a file URI; characters outside the unreserved set
// and '/' are percent-encoded.
std::string file_uri(const std::string &path)
{
    std::string uri = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            uri += ch;
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(c));
            uri += buf;
        }
    }
    return uri;
}

} // namespace

model_description parse_model_description(const std::string &xml)
{
    model_description md;
    bool seen_root = false;
    bool seen_cosim = false;
    bool in_variable = false;
    fmu_variable current;

    std::size_t pos = 0;
    for (;;) {
        pos = xml.find('<', pos);
        if (pos == std::string::npos) {
            break;
        }
        if (xml.compare(pos, 4, "<!--") == 0) {
            skip_past(xml, pos, "-->", "comment");
            continue;
        }
        if (xml.compare(pos, 2, "<?") == 0) {
            skip_past(xml, pos, "?>", "processing instruction");
            continue;
        }
        if (xml.compare(pos, 9, "<![CDATA[") == 0) {
            skip_past(xml, pos, "]]>", "CDATA section");
            continue;
        }
        if (xml.compare(pos, 2, "<!") == 0) {
            skip_past(xml, pos, ">", "declaration");
            continue;
        }
        const xml_tag tag = read_tag(xml, pos);
        if (tag.closing) {
            if (tag.name == "ScalarVariable") {
                if (!in_variable) {
                    throw fmu_error("modelDescription.xml: stray </ScalarVariable>");
                }
                if (current.type.empty()) {
                    throw fmu_error("modelDescription.xml: variable " + current.name +
                                    " has no type element");
                }
                md.variables.push_back(std::move(current));
                current = fmu_variable{};
                in_variable = false;
            }
            continue;
        }
        if (tag.name == "fmiModelDescription") {
            seen_root = true;
            if (const std::string *v = attribute(tag, "fmiVersion")) {
                md.fmi_version = *v;
            }
            if (const std::string *v = attribute(tag, "modelName")) {
                md.model_name = *v;
            }
            if (const std::string *v = attribute(tag, "guid")) {
                md.guid = *v;
            }
        } else if (tag.name == "CoSimulation") {
            seen_cosim = true;
            if (const std::string *v = attribute(tag, "modelIdentifier")) {
                md.model_identifier = *v;
            }
        } else if (tag.name == "ScalarVariable") {
            if (in_variable) {
                throw fmu_error("modelDescription.xml: nested ScalarVariable");
            }
            const std::string *name = attribute(tag, "name");
            const std::string *vr = attribute(tag, "valueReference");
            if (name == nullptr || name->empty() || vr == nullptr) {
                throw fmu_error("modelDescription.xml: a ScalarVariable lacks its name or "
                                "valueReference");
            }
            current.name = *name;
            current.value_reference = parse_value_reference(*vr, *name);
            const std::string *causality = attribute(tag, "causality");
            current.causality = causality != nullptr ? *causality : "local";
            if (tag.self_closing) {
                throw fmu_error("modelDescription.xml: variable " + current.name +
                                " has no type element");
            }
            in_variable = true;
        } else if (in_variable &&
                   (tag.name == "Real" || tag.name == "Integer" || tag.name == "Boolean" ||
                    tag.name == "String" || tag.name == "Enumeration")) {
            if (!current.type.empty()) {
                throw fmu_error("modelDescription.xml: variable " + current.name +
                                " has two type elements");
            }
            current.type = tag.name;
        }
    }

    if (!seen_root) {
        throw fmu_error("modelDescription.xml: no fmiModelDescription element");
    }
    if (in_variable) {
        throw fmu_error("modelDescription.xml: unterminated ScalarVariable " + current.name);
    }
    if (md.fmi_version != "2.0") {
        throw fmu_error("modelDescription.xml: fmiVersion \"" + md.fmi_version +
                        "\", this host runs FMI 2.0 only");
    }
    if (!seen_cosim) {
        throw fmu_error("modelDescription.xml: no CoSimulation element, not a co-simulation FMU");
    }
    if (md.model_identifier.empty() || md.model_identifier.find('/') != std::string::npos) {
        throw fmu_error(
            "modelDescription.xml: missing or unusable CoSimulation modelIdentifier \"" +
            md.model_identifier + "\"");
    }
    return md;
}

// ---- The loaded library ----------------------------------------------------

struct fmu_host::api {
    decltype(&::fmi2GetVersion) get_version = nullptr;
    decltype(&::fmi2GetTypesPlatform) get_types_platform = nullptr;
    decltype(&::fmi2Instantiate) instantiate = nullptr;
    decltype(&::fmi2FreeInstance) free_instance = nullptr;
    decltype(&::fmi2SetupExperiment) setup_experiment = nullptr;
    decltype(&::fmi2EnterInitializationMode) enter_initialization_mode = nullptr;
    decltype(&::fmi2ExitInitializationMode) exit_initialization_mode = nullptr;
    decltype(&::fmi2Terminate) terminate = nullptr;
    decltype(&::fmi2GetReal) get_real = nullptr;
    decltype(&::fmi2SetReal) set_real = nullptr;
    decltype(&::fmi2DoStep) do_step = nullptr;
};

namespace {

template <typename Fn>
void resolve(void *library, const std::string &path, const char *symbol, Fn &fn)
{
    dlerror();
    void *address = dlsym(library, symbol);
    if (address == nullptr) {
        throw fmu_error(path + " does not export " + symbol);
    }
    fn = reinterpret_cast<Fn>(address);
}

void check(fmi2Status status, const char *call, const std::string &context)
{
    if (status == fmi2OK) {
        return;
    }
    if (status == fmi2Warning) {
        std::fprintf(stderr, "ostrel_sim: warning: %s answered fmi2Warning (%s)\n", call,
                     context.c_str());
        return;
    }
    throw fmu_error(std::string(call) + " answered " + status_name(status) + " (" + context + ")");
}

} // namespace

fmu_host::fmu_host(const std::string &dir) : api_(std::make_unique<api>())
{
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        throw fmu_error("FMU folder " + dir + " not found");
    }
    dir_ = resolved;

    const std::string md_path = dir_ + "/modelDescription.xml";
    std::ifstream in(md_path, std::ios::binary);
    if (!in) {
        throw fmu_error("cannot read " + md_path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        md_ = parse_model_description(text.str());
    } catch (const fmu_error &e) {
        throw fmu_error(dir_ + "/" + e.what());
    }
    for (std::size_t i = 0; i < md_.variables.size(); ++i) {
        if (!by_name_.emplace(md_.variables[i].name, i).second) {
            throw fmu_error(md_path + ": variable " + md_.variables[i].name + " appears twice");
        }
    }

    library_path_ = dir_ + "/binaries/linux64/" + md_.model_identifier + ".so";
    library_ = dlopen(library_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char *why = dlerror();
        throw fmu_error("cannot load " + library_path_ + ": " + (why != nullptr ? why : "?"));
    }
    api &f = *api_;
    resolve(library_, library_path_, "fmi2GetVersion", f.get_version);
    resolve(library_, library_path_, "fmi2GetTypesPlatform", f.get_types_platform);
    resolve(library_, library_path_, "fmi2Instantiate", f.instantiate);
    resolve(library_, library_path_, "fmi2FreeInstance", f.free_instance);
    resolve(library_, library_path_, "fmi2SetupExperiment", f.setup_experiment);
    resolve(library_, library_path_, "fmi2EnterInitializationMode", f.enter_initialization_mode);
    resolve(library_, library_path_, "fmi2ExitInitializationMode", f.exit_initialization_mode);
    resolve(library_, library_path_, "fmi2Terminate", f.terminate);
    resolve(library_, library_path_, "fmi2GetReal", f.get_real);
    resolve(library_, library_path_, "fmi2SetReal", f.set_real);
    resolve(library_, library_path_, "fmi2DoStep", f.do_step);

    const std::string version = fmi_version();
    if (version != "2.0") {
        throw fmu_error(library_path_ + ": fmi2GetVersion answers \"" + version +
                        "\", expected \"2.0\"");
    }
    const std::string platform = types_platform();
    if (platform != "default") {
        throw fmu_error(library_path_ + ": fmi2GetTypesPlatform answers \"" + platform +
                        "\", expected \"default\"");
    }
}

fmu_host::~fmu_host()
{
    free_instance();
    if (library_ != nullptr) {
        dlclose(library_);
    }
}

const model_description &fmu_host::description() const
{
    return md_;
}

const std::string &fmu_host::directory() const
{
    return dir_;
}

const std::string &fmu_host::library_path() const
{
    return library_path_;
}

std::string fmu_host::fmi_version() const
{
    const char *v = api_->get_version();
    return v != nullptr ? v : "";
}

std::string fmu_host::types_platform() const
{
    const char *v = api_->get_types_platform();
    return v != nullptr ? v : "";
}

void fmu_host::instantiate(const std::string &instance_name)
{
    if (instance_ != nullptr) {
        throw fmu_error("the FMU is already instantiated");
    }
    instance_name_ = instance_name;
    const std::string resources = file_uri(dir_ + "/resources");
    instance_ = api_->instantiate(instance_name_.c_str(), fmi2CoSimulation, md_.guid.c_str(),
                                  resources.c_str(), &host_callbacks, fmi2False, fmi2False);
    if (instance_ == nullptr) {
        throw fmu_error("fmi2Instantiate of " + md_.model_identifier + " failed (null instance)");
    }
}

void fmu_host::setup_experiment(double start_time, double stop_time)
{
    check(api_->setup_experiment(instance_, fmi2False, 0.0, start_time, fmi2True, stop_time),
          "fmi2SetupExperiment", md_.model_identifier);
}

void fmu_host::enter_initialization_mode()
{
    check(api_->enter_initialization_mode(instance_), "fmi2EnterInitializationMode",
          md_.model_identifier);
}

void fmu_host::exit_initialization_mode()
{
    check(api_->exit_initialization_mode(instance_), "fmi2ExitInitializationMode",
          md_.model_identifier);
}

void fmu_host::do_step(double current_communication_point, double step_size)
{
    const fmi2Status status =
        api_->do_step(instance_, current_communication_point, step_size, fmi2True);
    if (status != fmi2OK) {
        char where[64];
        std::snprintf(where, sizeof where, "at t = %.9g s", current_communication_point);
        check(status, "fmi2DoStep", md_.model_identifier + " " + where);
    }
}

void fmu_host::terminate()
{
    check(api_->terminate(instance_), "fmi2Terminate", md_.model_identifier);
}

void fmu_host::free_instance()
{
    if (instance_ != nullptr) {
        api_->free_instance(instance_);
        instance_ = nullptr;
    }
}

bool fmu_host::has_variable(const std::string &name) const
{
    return by_name_.find(name) != by_name_.end();
}

std::uint32_t fmu_host::real_reference(const std::string &name) const
{
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) {
        throw fmu_error(md_.model_identifier + " has no variable called " + name);
    }
    const fmu_variable &v = md_.variables[it->second];
    if (v.type != "Real") {
        throw fmu_error(md_.model_identifier + ": variable " + name + " is " + v.type +
                        ", not Real");
    }
    return v.value_reference;
}

void fmu_host::set_real(const std::uint32_t *vr, std::size_t n, const double *values)
{
    check(api_->set_real(instance_, vr, n, values), "fmi2SetReal", md_.model_identifier);
}

void fmu_host::get_real(const std::uint32_t *vr, std::size_t n, double *values)
{
    check(api_->get_real(instance_, vr, n, values), "fmi2GetReal", md_.model_identifier);
}

void fmu_host::set_real(const std::string &name, double value)
{
    const std::uint32_t vr = real_reference(name);
    check(api_->set_real(instance_, &vr, 1, &value), "fmi2SetReal", name);
}

double fmu_host::get_real(const std::string &name)
{
    const std::uint32_t vr = real_reference(name);
    double value = 0.0;
    check(api_->get_real(instance_, &vr, 1, &value), "fmi2GetReal", name);
    return value;
}

} // namespace ostrel_sim
