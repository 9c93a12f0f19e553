#pragma once
// Mutated copies of a recorded protocol session, for the replays of the fuzz targets that run
// in every build: a random first byte (the targets read it as how to cut the input), a window
// of the session, then a few flips, insertions and cuts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace wh::test {

struct MutationShape {
    std::string_view specials;    // the bytes flips and insertions choose from
    std::size_t window_min = 200; // the window is window_min + up to window_spread bytes
    std::size_t window_spread = 2000;
    std::size_t max_cut = 16;
    // A protocol's own edit (a literal, say), chosen as often as each of the others; none
    // leaves three kinds of edit.
    std::function<void(std::string& input, std::size_t at, std::mt19937& random)> own_edit;
};

// Feeds `rounds` mutations of `session` to the fuzz entry point.
inline void replay_mutations(std::string_view session, const MutationShape& shape,
                             std::uint32_t seed, int rounds,
                             int (*entry)(const std::uint8_t*, std::size_t))
{
    std::mt19937 random(seed);
    const auto kinds = shape.own_edit ? 4u : 3u;
    for (int round = 0; round < rounds; ++round) {
        std::string input(1, static_cast<char>(random() % 256));
        const auto start = random() % session.size();
        input += session.substr(start, shape.window_min + random() % shape.window_spread);
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && input.size() > 1; ++e) {
            const auto at = 1 + random() % (input.size() - 1);
            switch (random() % kinds) {
            case 0:
                input[at] = shape.specials[random() % shape.specials.size()];
                break;
            case 1:
                input.insert(at, 1, shape.specials[random() % shape.specials.size()]);
                break;
            case 2:
                input.erase(at, 1 + random() % shape.max_cut);
                break;
            default:
                shape.own_edit(input, at, random);
                break;
            }
        }
        entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}

} // namespace wh::test
