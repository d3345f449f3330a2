// ostrel-sim: the words that choose a sweep's cases (--vary, --random,
// --samples, --seed), read alike by every command that takes them.
#ifndef OSTREL_SIM_CLI_CASE_WORDS_H
#define OSTREL_SIM_CLI_CASE_WORDS_H

#include <cstddef>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/usage.h"
#include "sweep/plan.h"

namespace ostrel_sim {

// Whether the option appeared on the command line.
inline bool given(const CLI::Option *opt)
{
    return opt != nullptr && opt->count() > 0;
}

// Declares on app an option that may be given many times, each value kept
// in into in the order given.
inline void add_repeatable(CLI::App &app, const char *name, std::vector<std::string> &into,
                           const char *type, const char *help)
{
    app.add_option(name, into, help)
        ->type_name(type)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Declares --vary (its help vary_help), --random, --samples and --seed on
// app, in that order, into o's members of those names.
template <class Options> void declare_case_words(CLI::App &app, Options &o, const char *vary_help)
{
    add_repeatable(app, "--vary", o.vary, "NAME=VALUES", vary_help);
    add_repeatable(app, "--random", o.random, "NAME=DIST", "a parameter drawn per sample");
    o.samples_given = app.add_option("--samples", o.samples, "Monte-Carlo samples per grid point")
                          ->type_name("N");
    o.seed_given = app.add_option("--seed", o.seed, "seed of the draws (1)")->type_name("S");
}

// Adds to p the grid axes and drawn parameters of o's --vary and --random,
// in their order, and sets p's samples and seed where o gave them. Options
// is a command's options record with the members vary, random, samples,
// seed, samples_given and seed_given. Throws usage_error for a bad value.
template <class Options> void read_case_words(const Options &o, sweep_plan &p)
{
    for (const std::string &v : o.vary) {
        p.grid.push_back(parse_vary(v));
    }
    for (const std::string &r : o.random) {
        p.random.push_back(parse_random(r));
    }
    if (given(o.samples_given)) {
        p.samples =
            static_cast<std::size_t>(parse_whole(o.samples, "--samples", 1, max_plan_samples));
    }
    if (given(o.seed_given)) {
        p.seed = parse_whole(o.seed, "--seed", 0, max_plan_seed);
    }
}

} // namespace ostrel_sim

#endif // OSTREL_SIM_CLI_CASE_WORDS_H
