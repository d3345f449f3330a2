#include "outputs/mat_writer.h"

#include <cctype>
#include <set>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/output_file.h"
#include "core/metrics.h"
#include "outputs/matio_library.h"
#include "outputs/plant_columns.h"

namespace ostrel_sim {

namespace {

// The writer's ring (trace_pipe.h): blocks of 4096 rows, appended to the
// file four at a time (16384 rows, about 7.7 MB of 59 columns), in a ring of
// eight, which holds what the run makes while the writer appends the rows
// before (some 10 to 15 ms here for 16384 rows).
constexpr std::size_t mat_rows_per_block = 4096;
constexpr std::size_t mat_blocks = 8;
constexpr std::size_t mat_batch = 4;
constexpr std::size_t mat_column_stride = ring_column_stride(mat_rows_per_block, mat_blocks);
// Rows gathered by row before they go into the ring's columns, a cache line
// of each column at once: value by value, the run's stores to 59 columns
// each waited for a line of the ring to be read in (about 0.1 us a row).
constexpr std::size_t mat_tile_rows = 8;

// The 116 characters of text at the start of a MAT-file: fixed, so that a
// run writes the same header every time.
constexpr const char *mat_header = "MATLAB 7.3 MAT-file, written by ostrel-sim";

bool is_matlab_name(const std::string &s)
{
    if (s.empty() || s.size() > 63 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    for (const char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// Names made unique among those already taken: a second "x" is "x_2".
class name_set {
  public:
    std::string take(const std::string &wanted)
    {
        std::string name = matlab_name(wanted);
        for (int n = 2; taken_.count(name) > 0; ++n) {
            const std::string suffix = "_" + std::to_string(n);
            name = matlab_name(wanted).substr(0, 63 - suffix.size()) + suffix;
        }
        taken_.insert(name);
        return name;
    }

  private:
    std::set<std::string> taken_;
};

// A MATLAB char row vector of text (UTF-8, as UTF-16 code units).
matvar_t *text_var(const std::string &text)
{
    std::vector<mat_uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned long code = extra == 0 ? c : c & (0x3Fu >> extra);
        for (std::size_t j = 1; j <= extra && i + j < text.size(); ++j) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3Fu);
        }
        units.push_back(code <= 0xFFFF ? static_cast<mat_uint16_t>(code) : mat_uint16_t{'?'});
        i += extra + 1;
    }
    std::size_t dims[2] = {units.empty() ? 0u : 1u, units.size()};
    return matio().VarCreate(nullptr, MAT_C_CHAR, MAT_T_UINT16, 2, dims, units.data(), 0);
}

matvar_t *number_var(double x)
{
    std::size_t dims[2] = {1, 1};
    return matio().VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &x, 0);
}

// A 1x1 struct with the fields in order (their names made MATLAB names,
// each once); the struct owns the fields' variables.
matvar_t *struct_var(const char *name, std::vector<std::pair<std::string, matvar_t *>> fields)
{
    name_set names;
    std::vector<std::string> field_names;
    for (const auto &f : fields) {
        field_names.push_back(names.take(f.first));
    }
    std::vector<const char *> pointers;
    for (const std::string &n : field_names) {
        pointers.push_back(n.c_str());
    }
    pointers.push_back(nullptr);
    const std::size_t dims[2] = {1, 1};
    matvar_t *s = matio().VarCreateStruct2(name, 2, dims, pointers.data());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        matio().VarSetStructFieldByName(s, field_names[i].c_str(), 0, fields[i].second);
    }
    return s;
}

} // namespace

std::string matlab_name(const std::string &name)
{
    if (is_matlab_name(name)) {
        return name;
    }
    std::string s;
    for (const char c : name) {
        s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        s = "x" + s;
    }
    return s.substr(0, 63);
}

// The rows of the ring, by column, appended to the file's columns as the
// pipe hands them over: the first block as soon as it comes (the columns
// are created then, while the run has blocks to fill), then mat_batch
// blocks at a time or what the run made meanwhile. libmatio opens, extends and closes a
// column's dataset on every append, a cost of its own whatever the rows
// (some 35 us a column here), so that appending each block as it came cost
// about as much again as its bytes. The file is created and the columns
// appended on the pipe's thread; the struct is written and the file closed
// on the run's, once the pipe is flushed.
class mat_writer::encoder : public row_encoder {
  public:
    // Loads libmatio here, so that a run without it fails before it starts.
    encoder(const std::string &path, std::vector<std::string> names)
        : path_(path), names_(std::move(names)), matio_(matio())
    {
    }
    ~encoder() override
    {
        if (mat_ != nullptr) {
            matio_.Close(mat_);
        }
    }
    encoder(const encoder &) = delete;
    encoder &operator=(const encoder &) = delete;

    // Not called: the columns are written as they are.
    void encode(const double *, std::size_t, std::vector<char> &) const override
    {
    }

    void write(const double *rows, std::size_t n, const std::vector<char> &) override
    {
        if (mat_ == nullptr) {
            mat_ = matio_.CreateVer(path_.c_str(), mat_header, MAT_FT_MAT73);
            if (mat_ == nullptr) {
                throw output_error("cannot write " + path_ + " (MAT 7.3)");
            }
        }
        for (std::size_t c = 0; c < names_.size(); ++c) {
            std::size_t dims[2] = {n, 1};
            matvar_t *v = matio_.VarCreate(names_[c].c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                           const_cast<double *>(rows + c * mat_column_stride),
                                           MAT_F_DONT_COPY_DATA);
            // Not compressed: deflate costs more time than the bytes it saves.
            const bool failed =
                v == nullptr || matio_.VarWriteAppend(mat_, v, MAT_COMPRESSION_NONE, 1) != 0;
            matio_.VarFree(v);
            if (failed) {
                throw output_error("error writing " + path_ + ": column " + names_[c]);
            }
        }
    }

    // The struct, then the file closed; after the pipe is flushed, on the
    // run's thread.
    void close(matvar_t *run)
    {
        const bool written = mat_ != nullptr && run != nullptr &&
                             matio_.VarWrite(mat_, run, MAT_COMPRESSION_NONE) == 0;
        matio_.VarFree(run);
        const bool closed = mat_ != nullptr && matio_.Close(mat_) == 0;
        mat_ = nullptr;
        if (!written || !closed) {
            throw output_error("error writing " + path_);
        }
    }

    const std::vector<std::string> &names() const
    {
        return names_;
    }

  private:
    std::string path_;
    std::vector<std::string> names_;
    const matio_functions &matio_;
    mat_t *mat_ = nullptr;
};

mat_writer::mat_writer(const std::string &path, const closed_loop &loop, long long every_k)
    : path_(path), loop_(loop), every_k_(every_k < 1 ? 1 : every_k)
{
}

mat_writer::~mat_writer()
{
    pipe_.reset();
}

void mat_writer::start(const sim_case &c, controller_io &)
{
    case_ = &c;
    last_k_ = period_count(c);
    name_set names;
    names.take("run"); // the struct's
    std::vector<std::string> columns = {names.take("t_s")};
    for (const std::string &n : loop_.real_names()) {
        columns.push_back(names.take(n));
    }
    for (std::size_t i = 0; i < plant_column_count; ++i) {
        columns.push_back(names.take(plant_columns[i].name));
    }
    pipe_.reset();
    encoder_.reset();
    encoder_ = std::make_unique<encoder>(path_, columns);
    pipe_ = std::make_unique<trace_pipe>(columns.size(), mat_rows_per_block, 1, *encoder_,
                                         block_layout::by_column, mat_blocks, mat_batch);
    columns_ = columns.size();
    tile_.resize(mat_tile_rows * columns_);
    tiled_ = 0;
}

void mat_writer::after_step(const period_sample &p, controller_io &io)
{
    if (p.k % every_k_ != 0 && p.k != last_k_) {
        return;
    }
    double *row = tile_.data() + tiled_ * columns_;
    row[0] = p.t_s;
    const std::vector<std::uint32_t> &vr = loop_.real_references();
    io.get(vr.data(), vr.size(), row + 1);
    const plant_view view{p.x, p.s, p.u};
    double *plant = row + 1 + vr.size();
    for (std::size_t i = 0; i < plant_column_count; ++i) {
        plant[i] = plant_columns[i].value(view);
    }
    if (++tiled_ == mat_tile_rows) {
        put_tile();
    }
}

// A whole tile goes a cache line of each column at a time, by streaming
// stores where there are (x86-64): the ring's lines are not read into the
// cache first, nor kept there for the run, which does not read them.
void mat_writer::put_tile()
{
    double *to = pipe_->next_rows(tiled_);
    const std::size_t step = pipe_->value_step();
#if defined(__SSE2__)
    if (tiled_ == mat_tile_rows) {
        for (std::size_t c = 0; c < columns_; ++c) {
            double *column = to + c * step;
            const double *from = tile_.data() + c;
            for (std::size_t r = 0; r < mat_tile_rows; r += 2) {
                _mm_stream_pd(column + r, _mm_set_pd(from[(r + 1) * columns_], from[r * columns_]));
            }
        }
        // Visible to the writer's thread with the block that holds them.
        _mm_sfence();
        tiled_ = 0;
        return;
    }
#endif
    for (std::size_t c = 0; c < columns_; ++c) {
        for (std::size_t r = 0; r < tiled_; ++r) {
            to[c * step + r] = tile_[r * columns_ + c];
        }
    }
    tiled_ = 0;
}

void mat_writer::finish(const run_result &r)
{
    if (tiled_ > 0) {
        put_tile();
    }
    pipe_->flush();
    pipe_.reset();
    const sim_case &c = *case_;
    const model_description &md = loop_.description();

    std::vector<std::pair<std::string, matvar_t *>> settings;
    for (const setting &s : c.controller) {
        settings.emplace_back(s.name, number_var(s.value));
    }
    std::vector<std::pair<std::string, matvar_t *>> plant;
    for (const plant_param_info *p = plant_param_table; p->name != nullptr; ++p) {
        plant.emplace_back(p->name, number_var(c.plant.*(p->field)));
    }
    // Units by column, in the columns' order.
    const std::vector<std::string> &columns = encoder_->names();
    std::vector<std::pair<std::string, matvar_t *>> units;
    std::size_t i = 0;
    units.emplace_back(columns[i++], text_var("s"));
    for (const std::string &n : loop_.real_names()) {
        std::string unit;
        for (const fmu_variable &v : md.variables) {
            if (v.name == n) {
                unit = v.unit;
                break;
            }
        }
        units.emplace_back(columns[i++], text_var(unit));
    }
    for (std::size_t p = 0; p < plant_column_count; ++p) {
        units.emplace_back(columns[i++], text_var(plant_columns[p].unit));
    }
    std::vector<std::pair<std::string, matvar_t *>> metrics;
    const auto values = metric_values(r);
    for (std::size_t m = 0; m < metric_count; ++m) {
        metrics.emplace_back(run_metrics()[m].name, number_var(values[m]));
    }
    matvar_t *run = struct_var("run", {
                                          {"scenario", text_var(c.name)},
                                          {"title", text_var(c.title)},
                                          {"model", text_var(md.model_name)},
                                          {"guid", text_var(md.guid)},
                                          {"dt_s", number_var(c.dt_s)},
                                          {"t_end_s", number_var(c.t_end_s)},
                                          {"periods", number_var(static_cast<double>(r.periods))},
                                          {"status", text_var(status_name(r.status))},
                                          {"every", number_var(static_cast<double>(every_k_))},
                                          {"settings", struct_var(nullptr, std::move(settings))},
                                          {"plant", struct_var(nullptr, std::move(plant))},
                                          {"units", struct_var(nullptr, std::move(units))},
                                          {"metrics", struct_var(nullptr, std::move(metrics))},
                                      });
    encoder_->close(run);
}

} // namespace ostrel_sim
