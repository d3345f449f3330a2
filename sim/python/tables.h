// ostrel (Python): tables of named numpy arrays (a sweep's results.csv, a
// frequency response's bode.csv, an optimization's history.csv) and the
// arrays they are made of.
#ifndef OSTREL_SIM_PYTHON_TABLES_H
#define OSTREL_SIM_PYTHON_TABLES_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace ostrel_sim {

// A table of named columns, numpy arrays all of one length, in order.
struct table {
    std::vector<std::string> columns;
    pybind11::dict arrays;
    std::string summary;
    std::string folder; // where it was written, or empty

    // The column called name; KeyError with the nearest name otherwise.
    pybind11::object column(const std::string &name) const;
    void add(const std::string &name, pybind11::object array);
};

// KeyError: "unknown <what> '<name>'" and the nearest of names.
[[noreturn]] void unknown_key(const std::string &what, const std::string &name,
                              const std::vector<std::string> &names);

// numpy arrays of copies of the values: float64, str, bool and int64.
pybind11::array_t<double> doubles(const std::vector<double> &v);
pybind11::array texts(const std::vector<std::string> &v);
pybind11::array bools(const std::vector<bool> &v);
pybind11::array int64s(const std::vector<long long> &v);

// A pandas DataFrame of named arrays; ImportError without pandas.
pybind11::object data_frame(const pybind11::dict &arrays);

// Adds the class Table to m.
void bind_table(pybind11::module_ &m);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_TABLES_H
