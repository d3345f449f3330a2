#include "python/arguments.h"

#include <pybind11/stl.h>

#include "base/number_text.h"
#include "base/usage.h"
#include "sweep/run.h"
#include "workers/workers.h"

namespace py = pybind11;

namespace ostrel_sim {

std::string number_word(const py::handle &x, const std::string &what)
{
    if (py::isinstance<py::str>(x)) {
        return x.cast<std::string>();
    }
    if (py::isinstance<py::bool_>(x) || !PyNumber_Check(x.ptr())) {
        throw py::type_error(what + ": expected a number, got " +
                             py::str(py::type::of(x).attr("__name__")).cast<std::string>());
    }
    return shortest(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
}

std::vector<std::string> set_words(const py::object &set)
{
    std::vector<std::string> words;
    if (set.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(set)) {
        throw py::type_error("set: expected a dict of NAME: VALUE");
    }
    for (const auto &[name, value] : set.cast<py::dict>()) {
        const std::string n = py::str(name).cast<std::string>();
        words.push_back(n + "=" + number_word(value, "set " + n));
    }
    return words;
}

std::vector<std::string> signal_words(const py::object &signals)
{
    std::vector<std::string> words;
    if (signals.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(signals)) {
        throw py::type_error("signals: expected a dict of NAME: PROFILE");
    }
    for (const auto &[name, profile] : signals.cast<py::dict>()) {
        words.push_back(py::str(name).cast<std::string>() + "=" +
                        py::str(profile).cast<std::string>());
    }
    return words;
}

std::string path_word(const py::object &path)
{
    if (path.is_none()) {
        return {};
    }
    return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

std::vector<std::string> list_words(const py::object &m, const std::string &what,
                                    const char *separator)
{
    std::vector<std::string> words;
    if (m.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(m)) {
        throw py::type_error(what + ": expected a dict of NAME: VALUES");
    }
    for (const auto &[name, value] : m.cast<py::dict>()) {
        const std::string n = py::str(name).cast<std::string>();
        std::string text;
        if (py::isinstance<py::str>(value)) {
            text = value.cast<std::string>();
        } else {
            for (const py::handle &x : py::iter(value)) {
                text += (text.empty() ? "" : separator) + number_word(x, what + " " + n);
            }
        }
        words.push_back(n + "=" + text);
    }
    return words;
}

std::vector<std::string> string_list(const py::object &v, const std::string &what)
{
    std::vector<std::string> out;
    if (v.is_none()) {
        return out;
    }
    if (py::isinstance<py::str>(v)) {
        return {v.cast<std::string>()};
    }
    for (const py::handle &x : py::iter(v)) {
        if (!py::isinstance<py::str>(x)) {
            throw py::type_error(what + ": expected strings such as 'overshoot_pct<=10'");
        }
        out.push_back(x.cast<std::string>());
    }
    return out;
}

unsigned long long whole_number(const py::object &x, const std::string &what, unsigned long long lo,
                                unsigned long long most)
{
    const std::string text = py::str(x).cast<std::string>();
    if (!py::isinstance<py::int_>(x) || py::isinstance<py::bool_>(x)) {
        refuse_whole(text, what, lo, most);
    }
    return parse_whole(text, what, lo, most);
}

unsigned worker_count(const py::object &workers)
{
    if (workers.is_none()) {
        return usable_cores();
    }
    return static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
}

} // namespace ostrel_sim
