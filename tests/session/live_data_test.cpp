// Data files that other programs write while a session shows them: an HDF5 file rewritten in
// place by its library, a table a logger holds open and writes field by field, a .npy file
// rewritten in place. Polled as a window polls them, every value the session lands is one
// whole state of the file, and none is a failure.
#include "session/loader.h"
#include "session/session.h"

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "data/live.h"
#include "tests/session/fixture.h"
#include "value/map.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::opened;

// One writer of a data file: its first state, the loop it writes in, and what a whole state
// shows: a number naming the state, or none when the value is torn.
struct DataWriter {
    const char* name;
    const char* file;
    const char* document;
    std::function<void(const std::string& path)> first;
    std::function<void(const std::string& path, int round)> write;
    std::function<std::optional<double>(const Value&)> state;
};

// ---- an HDF5 file rewritten in place: `x`, a pause, then `y` and `k` (y[0] is k / 10) ----

void h5_write(hid_t file, const char* name, hid_t type, std::vector<hsize_t> dims, const void* data) {
    hid_t d = H5Lexists(file, name, H5P_DEFAULT) > 0 ? H5Dopen2(file, name, H5P_DEFAULT) : -1;
    if (d < 0) {
        hid_t space =
            dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(dims.size()), dims.data(), nullptr);
        d = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Sclose(space);
    }
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Dclose(d);
}

void h5_round(const std::string& path, int round, bool create) {
    hid_t f = create ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                     : H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    std::vector<double> x(16, round), y(4, round / 10.0);
    int64_t k = round;
    h5_write(f, "x", H5T_NATIVE_DOUBLE, {16}, x.data());
    H5Fflush(f, H5F_SCOPE_GLOBAL);
    if (!create)
        std::this_thread::sleep_for(20ms);
    h5_write(f, "y", H5T_NATIVE_DOUBLE, {4}, y.data());
    h5_write(f, "k", H5T_NATIVE_INT64, {}, &k);
    H5Fclose(f);
}

// ---- a table a logger holds open, each field written as it is measured (p is 1000 + t) ----

struct Logger {
    int fd = -1;
    ~Logger() {
        if (fd >= 0)
            ::close(fd);
    }
};

// ---- a .npy file rewritten in place, its header first and its numbers after a pause ----

std::string npy(double v) {
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (32,), }";
    while ((10 + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    std::string out = "\x93NUMPY\x01";
    out += '\0';
    out += char(header.size() & 0xff);
    out += char(header.size() >> 8);
    out += header;
    for (int i = 0; i < 32; ++i)
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

void npy_round(const std::string& path, int round) {
    std::string bytes = npy(round);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t half = bytes.size() / 2;
    (void)!::write(fd, bytes.data(), half);
    std::this_thread::sleep_for(3ms);
    (void)!::write(fd, bytes.data() + half, bytes.size() - half);
    ::close(fd);
}

// The number every element of a Real array holds; none when they differ.
std::optional<double> one_number(const Value& v) {
    const auto* a = v.if_array();
    if (!a || a->data.size() != 32)
        return std::nullopt;
    for (double x : a->data)
        if (x != a->data[0])
            return std::nullopt;
    return a->data[0];
}

TEST(LiveData, EveryLandedValueIsOneWholeStateOfAFileBeingWritten) {
    Logger logger;
    const DataWriter writers[] = {
        {"an HDF5 file rewritten in place", "run.h5", "t = load(\"run.h5\")\nv = [t[\"k\"], t[\"y\"][0]]\n",
         [](const std::string& p) { h5_round(p, 0, true); },
         [](const std::string& p, int round) {
             h5_round(p, round, false);
             std::this_thread::sleep_for(40ms);
         },
         [](const Value& v) -> std::optional<double> {
             const auto* list = v.if_list();
             if (!list || list->size() != 2 || !(*list)[0].if_int() || !(*list)[1].if_real())
                 return std::nullopt;
             double k = double(*(*list)[0].if_int());
             return std::abs(*(*list)[1].if_real() * 10 - k) < 1e-9 ? std::optional<double>(k) : std::nullopt;
         }},
        {"a table a logger writes field by field", "log.csv", "v = load(\"log.csv\")\n",
         [&](const std::string& p) {
             logger.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
             (void)!::write(logger.fd, "t,p\n", 4);
         },
         [&](const std::string&, int round) {
             const std::string p = std::to_string(1000 + round);
             for (const std::string& field :
                  {std::to_string(round) + ",", p.substr(0, 2), p.substr(2) + "\n"}) {
                 (void)!::write(logger.fd, field.data(), field.size());
                 std::this_thread::sleep_for(7ms);
             }
         },
         [](const Value& v) -> std::optional<double> {
             const MapVal* m = v.if_map();
             const MapRead* t = m ? m->get("t") : nullptr;
             const MapRead* p = m ? m->get("p") : nullptr;
             if (!t || !p || !*t || !*p)
                 return std::nullopt;
             const Components& ts = t->value().if_array()->data;
             const Components& ps = p->value().if_array()->data;
             if (ts.size() != ps.size())
                 return std::nullopt;
             for (size_t i = 0; i < ts.size(); ++i)
                 if (ps[i] != 1000 + ts[i])
                     return std::nullopt;
             return double(ts.size());
         }},
        {"a .npy file rewritten in place", "a.npy", "v = load(\"a.npy\")\n",
         [](const std::string& p) { npy_round(p, 0); },
         [](const std::string& p, int round) {
             npy_round(p, round);
             std::this_thread::sleep_for(25ms);
         },
         one_number},
    };
    for (const DataWriter& w : writers) {
        DocDir dir;
        const std::string path = (dir / w.file).string();
        w.first(path);
        auto d = opened(dir.write("doc.q", w.document));
        ASSERT_TRUE(d) << w.name;
        Session& s = d->session();

        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int round = 1; !stop; ++round)
                w.write(path, round);
        });
        std::set<double> states;
        int frames = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            s.poll_watches();
            ASSERT_TRUE(d->land().ok());
            auto r = d->named("v");
            ASSERT_TRUE(r) << w.name;
            ASSERT_TRUE(r->is_value()) << w.name << ": " << eval::debug_text(*r);
            auto state = w.state(r->value());
            ASSERT_TRUE(state) << w.name << " shows a torn value: " << eval::debug_text(*r);
            states.insert(*state);
            ++frames;
            std::this_thread::sleep_for(10ms);
        }
        stop = true;
        writer.join();
        EXPECT_GE(states.size(), 3u) << w.name << ": the value follows the writer (" << frames << " frames)";
        for (const auto& watch : s.loader().watches())
            data::forget_live(watch.path.string());
    }
}

// A read made while the file was being written is made again once the file has settled,
// though nothing about the file changed since: a table whose writer left its last line
// without a line end shows that line as a row then.
TEST(LiveData, AReadOfAFileBeingWrittenIsMadeAgainOnceItHasSettled) {
    DocDir dir;
    const std::string path = dir.write("log.csv", "t,p\n1,1001\n2,1002").string();
    // Its writer holds it while the document loads, and then lets it go as it stands.
    Logger writer;
    writer.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    auto d = opened(dir.write("doc.q", "v = load(\"log.csv\")\nn = len(v[\"t\"])\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_EQ(testing::named(*d, "n"), "Value(Int(1))") << "the last line is still being written";
    EXPECT_TRUE(data::awaits_settle(path));
    ::close(std::exchange(writer.fd, -1));
    std::this_thread::sleep_for(std::chrono::milliseconds(data::LIVE_QUIET_FOR) + 100ms);
    s.poll_watches();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(testing::named(*d, "n"), "Value(Int(2))");
    EXPECT_FALSE(data::awaits_settle(path));
    // Read again once only.
    const auto changes = s.loader().watches()[0].changes;
    std::this_thread::sleep_for(150ms);
    s.poll_watches();
    EXPECT_EQ(s.loader().watches()[0].changes, changes);
    data::forget_live(path);
}

} // namespace
} // namespace glimmer::session
