#include "fmi_host/fmu_host.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "fmi_host/fmi_binding.h"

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
struct context_deleter {
    void operator()(xmlParserCtxt *context) const
    {
        xmlFreeParserCtxt(context);
    }
};

// The first error libxml2 raises while a quiet_libxml2 is alive.
struct first_xml_error {
    std::string message;
    int line = 0;
};

void keep_first_error(void *user, xmlErrorPtr error)
{
    auto *first = static_cast<first_xml_error *>(user);
    if (error != nullptr && error->level >= XML_ERR_ERROR && first->message.empty()) {
        first->message = error->message != nullptr ? error->message : "parse error";
        first->line = error->line;
    }
}

void drop_generic_error(void *, const char *, ...)
{
}

// While alive, libxml2 writes nothing to stderr: XML_PARSE_NOERROR does not
// hold back every message (a huge text node is still printed), so its
// errors go to keep_first_error and its generic messages nowhere.
class quiet_libxml2 {
  public:
    explicit quiet_libxml2(first_xml_error *first)
    {
        xmlSetStructuredErrorFunc(first, keep_first_error);
        xmlSetGenericErrorFunc(nullptr, drop_generic_error);
    }
    ~quiet_libxml2()
    {
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        xmlSetGenericErrorFunc(nullptr, nullptr);
    }
    quiet_libxml2(const quiet_libxml2 &) = delete;
    quiet_libxml2 &operator=(const quiet_libxml2 &) = delete;
};

bool is_c_identifier(const std::string &text)
{
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        return false;
    }
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') {
            return false;
        }
    }
    return true;
}

// The parsed document of modelDescription.xml's text; throws fmu_error,
// its message starting with `what`, when the text is too large or not
// well-formed XML.
std::unique_ptr<xmlDoc, doc_deleter> read_document(const std::string &xml, const std::string &what)
{
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
        throw fmu_error(what + "too large");
    }
    std::unique_ptr<xmlParserCtxt, context_deleter> context(xmlNewParserCtxt());
    if (!context) {
        throw fmu_error(what + "out of memory");
    }
    first_xml_error first;
    std::unique_ptr<xmlDoc, doc_deleter> doc;
    {
        const quiet_libxml2 quiet(&first);
        doc.reset(xmlCtxtReadMemory(context.get(), xml.data(), static_cast<int>(xml.size()),
                                    description_file, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    }
    if (!doc) {
        std::string why = first.message.empty() ? "parse error" : first.message;
        for (char &c : why) {
            if (c == '\n' || c == '\r' || c == '\t') {
                c = ' ';
            }
        }
        while (!why.empty() && why.back() == ' ') {
            why.pop_back();
        }
        throw fmu_error(what + "not well-formed XML (line " + std::to_string(first.line) + ": " +
                        why + ")");
    }
    return doc;
}

// The modelIdentifier of <CoSimulation>; throws fmu_error when it is
// missing or no C identifier.
std::string model_identifier_of(const xmlNode *co_simulation, const std::string &what)
{
    std::string id = attribute(co_simulation, "modelIdentifier");
    if (id.empty()) {
        throw fmu_error(what + "CoSimulation has no modelIdentifier");
    }
    if (!is_c_identifier(id)) {
        throw fmu_error(what + "modelIdentifier '" + id +
                        "' is not a C identifier (letters, digits and '_', not "
                        "starting with a digit)");
    }
    return id;
}

// The element that types variable v and carries its unit and start: FMI
// 2.0 types a variable by its one child element, FMI 3.0 by the variable's
// own element, an FMI 3.0 array having <Dimension> children. Writes the
// type's name (" array" added for an array) to `type`; null when an FMI 2.0
// variable has no child element.
const xmlNode *typed_element(const xmlNode *v, bool fmi3, std::string &type)
{
    if (fmi3) {
        type = reinterpret_cast<const char *>(v->name);
        for (const xmlNode *d = v->children; d != nullptr; d = d->next) {
            if (named(d, "Dimension")) {
                type += " array";
                break;
            }
        }
        return v;
    }
    for (const xmlNode *t = v->children; t != nullptr; t = t->next) {
        if (t->type == XML_ELEMENT_NODE) {
            type = reinterpret_cast<const char *>(t->name);
            return t;
        }
    }
    return nullptr;
}

// One variable of <ModelVariables> (an FMI 2.0 <ScalarVariable>, an FMI 3.0
// typed element); throws fmu_error when it has no name, no valid value
// reference or a start value of a Real or Float64 that is not a number.
fmu_variable variable_of(const xmlNode *v, bool fmi3, const std::string &what)
{
    const char *const element = fmi3 ? "variable '" : "ScalarVariable '";
    fmu_variable var;
    var.name = attribute(v, "name");
    bool has_vr = false;
    const std::string vr = attribute(v, "valueReference", &has_vr);
    const char *end = vr.data() + vr.size();
    const auto [ptr, ec] = std::from_chars(vr.data(), end, var.value_reference);
    if (var.name.empty() || !has_vr || vr.empty() || ec != std::errc() || ptr != end) {
        throw fmu_error(what + element + var.name + "' lacks a name or a valid valueReference");
    }
    bool has_causality = false;
    var.causality = attribute(v, "causality", &has_causality);
    if (!has_causality) {
        var.causality = "local";
    }
    const xmlNode *typed = typed_element(v, fmi3, var.type);
    var.float64 = var.type == (fmi3 ? "Float64" : "Real");
    if (typed != nullptr) {
        var.unit = attribute(typed, "unit");
        const std::string start = attribute(typed, "start", &var.has_start);
        if (var.has_start && var.float64) {
            char *rest = nullptr;
            var.start = std::strtod(start.c_str(), &rest);
            if (start.empty() || *rest != '\0') {
                throw fmu_error(what + element + var.name +
                                "' has a start value that is not a number");
            }
        }
    }
    return var;
}

} // namespace

model_description parse_model_description(const std::string &xml)
{
    const std::string what = std::string(description_file) + ": ";
    const std::unique_ptr<xmlDoc, doc_deleter> doc = read_document(xml, what);
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "fmiModelDescription")) {
        throw fmu_error(what + "the root element is not fmiModelDescription");
    }
    model_description md;
    md.fmi_version = attribute(root, "fmiVersion");
    const bool fmi3 = md.fmi_version.rfind("3.", 0) == 0;
    if (md.fmi_version.rfind("2.", 0) != 0 && !fmi3) {
        throw fmu_error(what + "fmiVersion '" + md.fmi_version + "' is neither 2.0 nor 3.0");
    }
    md.model_name = attribute(root, "modelName");
    md.guid = attribute(root, fmi3 ? "instantiationToken" : "guid");
    bool have_variables = false;
    for (const xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (named(n, "CoSimulation") && md.model_identifier.empty()) {
            md.model_identifier = model_identifier_of(n, what);
        } else if (named(n, "ModelVariables")) {
            have_variables = true;
            for (const xmlNode *v = n->children; v != nullptr; v = v->next) {
                if (fmi3 ? v->type == XML_ELEMENT_NODE : named(v, "ScalarVariable")) {
                    md.variables.push_back(variable_of(v, fmi3, what));
                }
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

namespace {

// ---- This host and the binaries it can load ---------------------------------

// The binaries folder as FMI 2.0 names it where it does (win64, linux64,
// darwin64, ...) and as the FMI 3.0 platform tuple elsewhere; then the FMI
// 3.0 platform tuple.
#if defined(_WIN64)
constexpr platform this_host = {"win64", ".dll", "PE", "x86-64", "x86_64-windows"};
#elif defined(_WIN32)
constexpr platform this_host = {"win32", ".dll", "PE", "x86", "x86-windows"};
#elif defined(__APPLE__) && defined(__x86_64__)
constexpr platform this_host = {"darwin64", ".dylib", "Mach-O", "x86-64", "x86_64-darwin"};
#elif defined(__APPLE__) && defined(__aarch64__)
constexpr platform this_host = {"aarch64-darwin", ".dylib", "Mach-O", "aarch64", "aarch64-darwin"};
#elif defined(__x86_64__) && !defined(__ILP32__)
constexpr platform this_host = {"linux64", ".so", "ELF", "x86-64", "x86_64-linux"};
#elif defined(__i386__)
constexpr platform this_host = {"linux32", ".so", "ELF", "x86", "x86-linux"};
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr platform this_host = {"aarch64-linux", ".so", "ELF", "aarch64", "aarch64-linux"};
#else
// No FMU is built for it; every binary is refused by its header.
constexpr platform this_host = {"unknown-platform", ".so", "ELF",
                                "a machine this host does not know", "unknown-platform"};
#endif

std::uint32_t get_u16(const unsigned char *p, bool little)
{
    const std::uint32_t b0 = p[0];
    const std::uint32_t b1 = p[1];
    return little ? b0 | b1 << 8 : b0 << 8 | b1;
}

std::uint32_t get_u32(const unsigned char *p, bool little)
{
    const std::uint32_t lo = get_u16(p, little);
    const std::uint32_t hi = get_u16(p + 2, little);
    return little ? lo | hi << 16 : lo << 16 | hi;
}

std::string unknown_machine(std::uint32_t code)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "machine 0x%x", static_cast<unsigned>(code));
    return buf;
}

std::string elf_machine(std::uint32_t code, bool is64, bool little)
{
    switch (code) {
    case 62:
        return is64 ? "x86-64" : "x32";
    case 3:
        return "x86";
    case 183:
        return little ? "aarch64" : "aarch64_be";
    case 40:
        return "arm";
    case 243:
        return is64 ? "riscv64" : "riscv32";
    case 21:
        return little ? "ppc64le" : "ppc64";
    case 20:
        return "ppc";
    case 22:
        return is64 ? "s390x" : "s390";
    case 8:
        return "mips";
    case 258:
        return "loongarch64";
    default:
        return unknown_machine(code);
    }
}

std::string pe_machine(std::uint32_t code)
{
    switch (code) {
    case 0x8664:
        return "x86-64";
    case 0x14c:
        return "x86";
    case 0xaa64:
        return "aarch64";
    case 0x1c4:
        return "arm";
    default:
        return unknown_machine(code);
    }
}

std::string macho_machine(std::uint32_t code)
{
    switch (code) {
    case 0x01000007:
        return "x86-64";
    case 7:
        return "x86";
    case 0x0100000c:
        return "aarch64";
    case 12:
        return "arm";
    default:
        return unknown_machine(code);
    }
}

// The system whose binaries come in format, as users name it.
const char *system_of(const std::string &format)
{
    return format == "ELF" ? "Linux" : format == "PE" ? "Windows" : "macOS";
}

// The binary's first bytes, at most 4 KiB.
std::string read_head(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// Whether the header of the binary at path says it is for host.
bool built_for(const std::string &path, const platform &host)
{
    const std::string head = read_head(path);
    const binary_target t =
        read_binary_target(reinterpret_cast<const unsigned char *>(head.data()), head.size());
    return t.format == host.format && t.machine == host.machine;
}

// Why this host cannot load the binary whose first bytes are head; empty
// when its header says it is for this host.
std::string binary_mismatch(const std::string &head)
{
    const binary_target t =
        read_binary_target(reinterpret_cast<const unsigned char *>(head.data()), head.size());
    if (t.format.empty()) {
        return "not a shared library (no ELF, PE or Mach-O header)";
    }
    if (t.format == this_host.format && t.machine == this_host.machine) {
        return "";
    }
    if (t.format == this_host.format) {
        return "this binary is for " + t.machine + "; this host is " + this_host.machine;
    }
    return "this binary is for " + t.machine + " " + system_of(t.format) + "; this host is " +
           this_host.machine + " " + system_of(this_host.format);
}

} // namespace

const platform &host_platform()
{
    return this_host;
}

// The binaries folders binary_folder() may choose on host, with a '/'
// after each: FMI 2.0's name, FMI 3.0's tuple, and linux64 on aarch64 Linux.
std::vector<std::string> loadable_binary_folders(const platform &host)
{
    std::vector<std::string> folders = {std::string("binaries/") + host.folder + "/",
                                        std::string("binaries/") + host.tuple + "/"};
    if (std::string(host.folder) == "aarch64-linux") {
        folders.emplace_back("binaries/linux64/");
    }
    return folders;
}

std::string binary_folder(const std::string &dir, const model_description &md, const platform &host)
{
    // FMI 3.0 names every platform by its tuple, and its hosts look there.
    if (md.is_fmi3()) {
        return std::string("binaries/") + host.tuple;
    }
    const std::string own = std::string("binaries/") + host.folder;
    const std::string file = "/" + md.model_identifier + host.suffix;
    std::error_code ec;
    // The 64-bit Linux this host knows besides x86-64's linux64.
    const bool linux64_too = std::string(host.folder) == "aarch64-linux";
    if (!linux64_too || std::filesystem::is_regular_file(dir + "/" + own + file, ec)) {
        return own;
    }
    const std::string common = "binaries/linux64";
    const bool found = std::filesystem::is_regular_file(dir + "/" + common + file, ec);
    return found && built_for(dir + "/" + common + file, host) ? common : own;
}

binary_target read_binary_target(const unsigned char *head, std::size_t n)
{
    binary_target t;
    if (n >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        t.format = "ELF";
        const bool is64 = head[4] == 2;
        const bool little = head[5] != 2;
        t.machine = elf_machine(get_u16(head + 18, little), is64, little);
    } else if (n >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
        t.format = "PE";
        const std::uint32_t pe = get_u32(head + 0x3c, true);
        if (pe <= n - 6 && std::memcmp(head + pe, "PE\0\0", 4) == 0) {
            t.machine = pe_machine(get_u16(head + pe + 4, true));
        } else {
            t.machine = "an unknown machine";
        }
    } else if (n >= 8) {
        const std::uint32_t magic = get_u32(head, true);
        if (magic == 0xfeedfacf || magic == 0xfeedface) {
            t.format = "Mach-O";
            t.machine = macho_machine(get_u32(head + 4, true));
        } else if (get_u32(head, false) == 0xcafebabe) {
            t.format = "Mach-O";
            t.machine = "several machines (universal)";
        }
    }
    return t;
}

std::string file_uri(const std::string &absolute_path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : absolute_path) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~' || b == '/';
        if (unreserved) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[b >> 4];
            uri += hex[b & 15];
        }
    }
    return uri;
}

namespace {

// ": the FMU says: <what it logged>", or nothing when it logged nothing.
std::string fmu_says(const std::string &message)
{
    return message.empty() ? std::string() : ": the FMU says: " + message;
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

// "binaries/linux64, binaries/win64" or "no binaries folder".
std::string platform_folders(const std::string &dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir + "/binaries", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            found.push_back("binaries/" + it->path().filename().string());
        }
    }
    if (found.empty()) {
        return "it has no binaries at all";
    }
    std::sort(found.begin(), found.end());
    std::string text = "it has only ";
    for (std::size_t i = 0; i < found.size(); ++i) {
        text += (i == 0 ? "" : ", ") + found[i];
    }
    return text;
}

} // namespace

fmu_host::fmu_host(const std::string &path, const fmu_host_options &options)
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
        // What a run needs: the description, the resources the FMU reads and
        // the binaries this platform may load; not the sources, the
        // documentation or the other platforms' binaries (whose folders are
        // made, empty, so that a missing binary of this platform can name
        // them).
        const std::vector<std::string> binaries = loadable_binary_folders(this_host);
        const std::vector<std::string> skipped =
            unpack_fmu(path, unpacked_->path(), options.unpack, [&](const std::string &name) {
                return name == description_file || name.rfind("resources/", 0) == 0 ||
                       name == "binaries/" ||
                       std::any_of(binaries.begin(), binaries.end(),
                                   [&](const std::string &b) { return name.rfind(b, 0) == 0; });
            });
        dir_ = unpacked_->path();
        for (const std::string &name : skipped) {
            const std::size_t end = name.find('/', 9);
            if (name.rfind("binaries/", 0) == 0 && end != std::string::npos && end > 9) {
                std::filesystem::create_directories(dir_ + "/" + name.substr(0, end), ec);
            }
        }
    }
    md_ = parse_model_description(read_file(dir_ + "/" + description_file));

    const bool fmi3 = md_.is_fmi3();
    const std::string folder = binary_folder(dir_, md_, this_host);
    const std::string shown = folder + "/" + md_.model_identifier + this_host.suffix;
    const std::string library = dir_ + "/" + shown;
    if (!std::filesystem::is_directory(dir_ + "/" + folder, ec)) {
        throw fmu_error("FMU has no binary for this host: no " + folder + " (" + this_host.machine +
                        " " + system_of(this_host.format) + "); " + platform_folders(dir_));
    }
    if (!std::filesystem::is_regular_file(library, ec)) {
        throw fmu_error("FMU lacks its binary " + shown);
    }
    const std::string mismatch = binary_mismatch(read_head(library));
    if (!mismatch.empty()) {
        throw fmu_error("cannot load " + shown + ": " + mismatch);
    }
    library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char *why = dlerror();
        throw fmu_error("cannot load " + shown + ": " + (why != nullptr ? why : "dlopen failed"));
    }
    try {
        fmi_ = fmi3 ? bind_fmi3(library_, shown) : bind_fmi2(library_, shown);
    } catch (...) {
        dlclose(library_);
        throw;
    }
}

fmu_host::~fmu_host()
{
    if (instance_ != nullptr) {
        fmi_->free_instance(instance_);
    }
    fmi_.reset();
    dlclose(library_);
}

const model_description &fmu_host::description() const
{
    return md_;
}

void fmu_host::check_variables(const std::vector<variable_use> &uses) const
{
    std::vector<std::string> faults;
    std::vector<const fmu_variable *> checked; // one per name
    for (const variable_use &u : uses) {
        const bool writes = u.direction == variable_direction::write;
        const fmu_variable *v = nullptr;
        for (const fmu_variable &candidate : md_.variables) {
            if (candidate.name == u.name) {
                v = &candidate;
                break;
            }
        }
        if (v == nullptr) {
            faults.push_back("FMU lacks variable '" + u.name + "'");
            continue;
        }
        if (!v->float64) {
            faults.push_back("'" + u.name + "' is " + (v->type.empty() ? "untyped" : v->type) +
                             ", not " + md_.float64_type());
        } else if (writes && v->causality != "input" && v->causality != "parameter") {
            faults.push_back("'" + u.name + "' has causality " + v->causality +
                             ", but the host writes it (input or parameter)");
        } else if (!writes && v->causality != "output") {
            faults.push_back("'" + u.name + "' has causality " + v->causality +
                             ", but the host reads it as an output");
        }
        if (std::find(checked.begin(), checked.end(), v) == checked.end()) {
            for (const fmu_variable *w : checked) {
                if (w->value_reference == v->value_reference) {
                    faults.push_back("'" + w->name + "' and '" + v->name +
                                     "' share value reference " +
                                     std::to_string(v->value_reference));
                }
            }
            checked.push_back(v);
        }
    }
    if (!faults.empty()) {
        std::string text = "FMU unfit for this host: ";
        for (std::size_t i = 0; i < faults.size(); ++i) {
            text += (i == 0 ? "" : "; ") + faults[i];
        }
        throw fmu_error(text);
    }
}

const fmu_variable *fmu_host::find_real(const std::string &name) const
{
    for (const fmu_variable &v : md_.variables) {
        if (v.name == name && v.float64) {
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

void fmu_host::failed(const fmi_answer &answer)
{
    if (fmi_->is_fatal(answer.status)) {
        instance_ = nullptr; // after Fatal no call may follow, freeing the instance neither
    }
    throw fmu_error(std::string(answer.call) + " answered " + fmi_->status_text(answer.status) +
                    fmu_says(fmi_->take_message()));
}

std::string fmu_host::variable_text(std::uint32_t vr) const
{
    std::string names;
    for (const fmu_variable &v : md_.variables) {
        if (v.value_reference == vr && v.float64) {
            names += (names.empty() ? "'" : ", '") + v.name + "'";
        }
    }
    return (names.empty() ? std::string("no variable") : names) + " (value reference " +
           std::to_string(vr) + ")";
}

void fmu_host::failed_transfer(bool set, const fmi_answer &answer, const std::uint32_t *vr,
                               std::size_t n, const double *values)
{
    std::string text = std::string(answer.call) + " answered " + fmi_->status_text(answer.status);
    const std::string said = fmi_->take_message();
    const bool fatal = fmi_->is_fatal(answer.status);
    if (fatal) {
        instance_ = nullptr;
    }
    // Which reference the FMU refuses: each alone (the run ends here anyway).
    std::size_t refused = n;
    if (n == 1) {
        refused = 0;
    } else if (!fatal) {
        for (std::size_t i = 0; i < n && refused == n; ++i) {
            double scratch = 0.0;
            const fmi_answer one = set ? fmi_->set_real(instance_, vr + i, 1, values + i)
                                       : fmi_->get_real(instance_, vr + i, 1, &scratch);
            if (one.status != 0) {
                refused = i;
            }
        }
        fmi_->take_message();
    }
    if (refused < n) {
        text += " for " + variable_text(vr[refused]);
    } else {
        text += " for one of";
        for (std::size_t i = 0; i < n; ++i) {
            text += (i == 0 ? " " : ", ") + variable_text(vr[i]);
        }
    }
    throw fmu_error(text + fmu_says(said));
}

void fmu_host::instantiate(const std::string &instance_name)
{
    instance_name_ = instance_name;
    instance_ = fmi_->instantiate(instance_name_, md_.guid, dir_);
    if (instance_ == nullptr) {
        throw fmu_error(std::string(fmi_->instantiate_call()) + " failed" +
                        fmu_says(fmi_->take_message()));
    }
}

void fmu_host::enter_initialization_mode(double start_time, double stop_time)
{
    const fmi_answer a = fmi_->enter_initialization_mode(instance_, start_time, stop_time);
    if (a.status != 0) {
        failed(a);
    }
}

void fmu_host::exit_initialization_mode()
{
    const fmi_answer a = fmi_->exit_initialization_mode(instance_);
    if (a.status != 0) {
        failed(a);
    }
}

void fmu_host::reset()
{
    const fmi_answer a = fmi_->reset(instance_);
    if (a.status != 0) {
        failed(a);
    }
}

void fmu_host::terminate()
{
    const fmi_answer a = fmi_->terminate(instance_);
    if (a.status != 0) {
        failed(a);
    }
}

void fmu_host::free_instance()
{
    if (instance_ != nullptr) {
        fmi_->free_instance(instance_);
        instance_ = nullptr;
    }
}

void fmu_host::set_real(const std::uint32_t *vr, std::size_t n, const double *values)
{
    const fmi_answer a = fmi_->set_real(instance_, vr, n, values);
    if (a.status != 0) {
        failed_transfer(true, a, vr, n, values);
    }
}

void fmu_host::get_real(const std::uint32_t *vr, std::size_t n, double *values)
{
    const fmi_answer a = fmi_->get_real(instance_, vr, n, values);
    if (a.status != 0) {
        failed_transfer(false, a, vr, n, values);
    }
}

void fmu_host::do_step(double current_communication_point, double step_size)
{
    const fmi_answer a = fmi_->do_step(instance_, current_communication_point, step_size);
    if (a.status != 0) {
        failed(a);
    }
}

void *resolve_symbol(void *library, const std::string &shown, const char *symbol)
{
    dlerror();
    void *address = dlsym(library, symbol);
    if (address == nullptr) {
        throw fmu_error(shown + " does not export " + symbol);
    }
    return address;
}

} // namespace ostrel_sim
