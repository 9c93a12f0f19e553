// A small stand-in for libFuzzer where the compiler cannot build our code with it: it replays
// every seed, then mutates seeds at random until the time or run budget is spent. It has no
// coverage feedback; paired with AddressSanitizer it still finds crashes and memory errors on
// inputs close to real ones. Accepts the libFuzzer options the runner uses:
//   driver [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] file-or-folder...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Feeds byte inputs to the one fuzz target linked with it and leaves the judging to that target,
// whose return value is ignored: a failure shows as an abort or a sanitizer stop, so reaching the
// end counts as a pass. Paths from the command line become a list of seeds, which is replayed in
// full first. After that, each round copies a random seed, has the mutator edit the copy and runs
// it. The seed list is never empty once loading is done and does not change afterwards, and the
// mutator relies on both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

void run_one(const Bytes& input)
{
    // A copy of exactly the input's size, so reads past the end are caught.
    auto* copy = new std::uint8_t[input.size() ? input.size() : 1];
    std::copy(input.begin(), input.end(), copy);
    LLVMFuzzerTestOneInput(copy, input.size());
    delete[] copy;
}

// Adds one seed per file. A path that cannot be opened reads as no bytes and so still adds an
// empty seed.
void load(const std::filesystem::path& path, std::size_t max_len, std::vector<Bytes>& seeds)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // The iterator descends into subfolders itself, so the call below only gets regular files.
        // If the folder cannot be opened, ec is set and the loop has nothing to visit.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
            if (entry.is_regular_file())
                load(entry.path(), max_len, seeds);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > max_len)
        bytes.resize(max_len);
    seeds.push_back(std::move(bytes));
}

// Byte strings that matter to mail parsers, spliced in now and then.
const std::vector<std::string_view> tokens = {
    "\r\n",
    "\r\n\r\n",
    "\n ",
    "=?",
    "?=",
    "=?utf-8?B?",
    "=?iso-8859-1?Q?",
    "<",
    ">",
    "@",
    ";",
    "(",
    ")",
    "\\",
    "\"",
    "--",
    "boundary=",
    "Content-Type: multipart/mixed; boundary=x\r\n",
    "--x\r\n",
    "--x--",
    "Content-Transfer-Encoding: base64\r\n",
    "Content-Transfer-Encoding: quoted-printable\r\n",
    "=\r\n",
    "=3D",
    "charset=",
    "Content-Disposition: attachment; filename=",
    "Content-ID: <a@b>\r\n",
    "message/rfc822",
    "text/calendar",
    "Authentication-Results: ",
    "dkim=pass",
    "header.d=",
    "List-Unsubscribe: ",
    "PK\x03\x04",
    "PK\x01\x02",
    "PK\x05\x06",
    "MZ",
    "\x7f"
    "ELF",
    "\xff\xff",
    "\xc3",
    "\xe2\x80\xae",
};

// Random edits driven by a single generator. The same seed number with the same seed list in the
// same order gives the same sequence of inputs, which is what makes a failing run repeatable.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, and 0 for n == 0 to avoid a division by zero. A caller that indexes with
    // the result must still rule out an empty container itself.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

    // Applies 1 to 8 edits in place. An edit that needs existing bytes does nothing on an empty
    // input but still uses up its step. `seeds` must hold at least one entry.
    void mutate(Bytes& b, const std::vector<Bytes>& seeds, std::size_t max_len)
    {
        const std::size_t steps = 1 + below(8);
        for (std::size_t s = 0; s < steps; ++s) {
            switch (below(8)) {
            case 0: // flip a bit
                if (!b.empty())
                    b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1: // set a byte
                if (!b.empty())
                    b[below(b.size())] = static_cast<std::uint8_t>(rng_());
                break;
            case 2: { // insert random bytes
                // The + 1 allows the position just past the end, so this can append and can also
                // grow an empty input.
                const std::size_t at = below(b.size() + 1);
                const std::size_t n = 1 + below(16);
                for (std::size_t i = 0; i < n; ++i)
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<std::uint8_t>(rng_()));
                break;
            }
            case 3: { // delete a range
                if (b.empty())
                    break;
                const std::size_t at = below(b.size());
                // The length is capped by what is left after `at`: with 10 bytes and at = 7, n is
                // 1 to 3 and the range ends at 10 at the latest.
                const std::size_t n = 1 + below(std::min<std::size_t>(64, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 4: { // duplicate a range
                if (b.empty())
                    break;
                const std::size_t at = below(b.size());
                const std::size_t n = 1 + below(std::min<std::size_t>(256, b.size() - at));
                // Copied out first, because a vector's insert may not take its range from the
                // vector itself.
                const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
                const std::size_t to = below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
                break;
            }
            case 5: { // splice in part of another seed
                const Bytes& other = seeds[below(seeds.size())];
                if (other.empty())
                    break;
                const std::size_t at = below(other.size());
                const std::size_t n = 1 + below(other.size() - at);
                const std::size_t to = below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to),
                         other.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 6: { // insert a token
                const std::string_view token = tokens[below(tokens.size())];
                const std::size_t to = below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), token.begin(), token.end());
                break;
            }
            default: // truncate
                if (!b.empty())
                    b.resize(below(b.size()));
                break;
            }
        }
        // Trimmed only after the last step, so the input may be longer than max_len between edits.
        if (b.size() > max_len)
            b.resize(max_len);
    }

private:
    std::mt19937_64 rng_;
};

// Matches by prefix and changes `value` only on a match: "-runs=500" with the name "-runs=" stores
// 500. Text that is not a number stores 0.
bool option(std::string_view arg, std::string_view name, long long& value)
{
    if (arg.substr(0, name.size()) != name)
        return false;
    value = std::atoll(std::string(arg.substr(name.size())).c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long long seconds = 5;
    // Negative means no limit on runs, leaving only the time budget.
    long long runs = -1;
    long long seed = 1;
    long long max_len = 1 << 20;
    std::vector<Bytes> seeds;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long long ignored = 0;
        if (option(arg, "-max_total_time=", seconds) || option(arg, "-runs=", runs) ||
            option(arg, "-seed=", seed) || option(arg, "-max_len=", max_len))
            continue;
        // Skips other dash options instead of taking them for paths. Without a '=', find gives
        // npos and npos + 1 wraps to 0, so the name is empty and matches anything.
        if (!arg.empty() && arg.front() == '-' &&
            option(arg, arg.substr(0, arg.find('=') + 1), ignored))
            continue;
        paths.emplace_back(arg);
    }
    // Loading waits until all arguments are read, so -max_len applies wherever it stands among
    // them.
    for (const auto& path : paths)
        load(path, static_cast<std::size_t>(max_len), seeds);
    // With no paths given, one empty input stands in, so that picking a seed below has something
    // to index.
    if (seeds.empty())
        seeds.emplace_back();
    for (const auto& input : seeds)
        run_one(input);

    Mutator mutator(static_cast<std::uint64_t>(seed));
    // The clock starts after the replay, so replaying seeds takes nothing from the time budget. It
    // is read only between runs and does not interrupt a slow one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long long done = 0;
    while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
        Bytes input = seeds[mutator.below(seeds.size())];
        mutator.mutate(input, seeds, static_cast<std::size_t>(max_len));
        run_one(input);
        ++done;
    }
    std::printf("replayed %zu seeds, ran %lld mutated inputs\n", seeds.size(), done);
    return 0;
}
