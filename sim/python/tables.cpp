#include "python/tables.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <utility>

#include "base/suggest.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace ostrel_sim {

py::object table::column(const std::string &name) const
{
    if (!arrays.contains(name)) {
        unknown_key("column", name, columns);
    }
    return arrays[py::str(name)];
}

void table::add(const std::string &name, py::object array)
{
    columns.push_back(name);
    arrays[py::str(name)] = std::move(array);
}

void unknown_key(const std::string &what, const std::string &name,
                 const std::vector<std::string> &names)
{
    throw py::key_error("unknown " + what + " '" + name + "'" + suggestion(name, names));
}

py::array_t<double> doubles(const std::vector<double> &v)
{
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::array texts(const std::vector<std::string> &v)
{
    py::list l;
    for (const std::string &x : v) {
        l.append(x);
    }
    return py::module_::import("numpy").attr("array")(l, "dtype"_a = "str");
}

py::array bools(const std::vector<bool> &v)
{
    return py::module_::import("numpy").attr("array")(v, "dtype"_a = "bool");
}

py::array int64s(const std::vector<long long> &v)
{
    return py::module_::import("numpy").attr("array")(v, "dtype"_a = "int64");
}

py::object data_frame(const py::dict &arrays)
{
    py::module_ pandas;
    try {
        pandas = py::module_::import("pandas");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        throw py::import_error("to_pandas() needs pandas (Debian: apt-get install python3-pandas)");
    }
    return pandas.attr("DataFrame")(arrays);
}

namespace {

py::ssize_t rows_of(const table &t)
{
    return t.columns.empty() ? 0 : static_cast<py::ssize_t>(py::len(t.column(t.columns[0])));
}

} // namespace

void bind_table(py::module_ &m)
{
    py::class_<table>(m, "Table", R"doc(
A table of named columns, each a numpy array of one length: a sweep's
results.csv or a frequency response's bode.csv, bit for bit.

t["NAME"] is the column NAME; t.columns the names in the file's order;
len(t) the rows; t.to_pandas() a pandas DataFrame (needs pandas).
)doc")
        .def_readonly("columns", &table::columns, "The column names in the file's order.")
        .def(
            "__getitem__", [](const table &t, const std::string &n) { return t.column(n); },
            py::arg("name"), "The column called name; KeyError (with the nearest name) otherwise.")
        .def(
            "__contains__",
            [](const table &t, const std::string &n) { return t.arrays.contains(n); },
            py::arg("name"))
        .def(
            "__len__",
            [](const table &t) { return t.columns.empty() ? 0 : py::len(t.column(t.columns[0])); },
            "The number of rows.")
        .def_readonly("summary", &table::summary,
                      "The summary ostrel-sim prints and writes to summary.txt.")
        .def_property_readonly(
            "folder",
            [](const table &t) {
                return t.folder.empty() ? py::object(py::none()) : py::str(t.folder);
            },
            "The folder written (out=), or None.")
        .def(
            "to_pandas", [](const table &t) { return data_frame(t.arrays); },
            "A pandas DataFrame of the columns (needs pandas).")
        .def("__repr__", [](const table &t) {
            return "<ostrel.Table of " + std::to_string(rows_of(t)) +
                   " rows: " + std::to_string(t.columns.size()) + " columns>";
        });
}

} // namespace ostrel_sim
