/*
 * Builds patch inputs for tests, either by running the external bsdiff program or by hand from
 * control triples. On the manual path, triples become fixed-width integers, each of the three
 * streams is compressed on its own, and the compressed lengths go into a 32-byte header ahead of
 * the streams. Tests that need a damaged patch can enter at the last step with arbitrary lengths
 * and streams. The remaining helpers derive a changed file from an old one and count descriptors.
 */
#include "patch_support.h"

#include <bzlib.h>
#include <dirent.h>

#include <cstring>

#include "platform/platform.h"

namespace patchsup {

bytes bz2(const bytes &data)
{
    // Room for bzip2's worst case, where incompressible input grows by about one percent plus a
    // fixed part: 1000 bytes get 1710, and empty input still gets 700. The call overwrites cap
    // with the length really used.
    unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
    bytes out(cap);
    // An empty vector may return a null data pointer, which bzip2 rejects as a parameter error, so
    // empty input points at this byte with length 0.
    char empty = 0;
    char *src =
        data.empty() ? &empty : const_cast<char *>(reinterpret_cast<const char *>(data.data()));
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &cap, src,
                                      static_cast<unsigned int>(data.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(cap);
    return out;
}

void put_patch_int(uint8_t out[8], int64_t value)
{
    // The magnitude goes out lowest byte first and the sign takes the top bit of the last byte: -5
    // becomes 05 00 00 00 00 00 00 80, not two's complement.
    uint64_t mag = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(mag >> (8 * i));
    }
    if (value < 0) {
        out[7] |= 0x80;
    }
}

bytes assemble_patch(int64_t ctrllen, int64_t datalen, int64_t newsize, const bytes &cstream,
                     const bytes &dstream, const bytes &estream)
{
    // Only the first two streams have their length in the header; the third runs to the end of the
    // patch. Nothing here compares the lengths with the streams, so a test can make them disagree.
    bytes p(32);
    memcpy(p.data(), "BSDIFF40", 8);
    put_patch_int(p.data() + 8, ctrllen);
    put_patch_int(p.data() + 16, datalen);
    put_patch_int(p.data() + 24, newsize);
    p.insert(p.end(), cstream.begin(), cstream.end());
    p.insert(p.end(), dstream.begin(), dstream.end());
    p.insert(p.end(), estream.begin(), estream.end());
    return p;
}

bytes make_patch(int64_t newsize, const std::vector<triple> &ctrl, const bytes &diff,
                 const bytes &extra)
{
    bytes c;
    for (const triple &t : ctrl) {
        for (int64_t v : {t.diff, t.extra, t.seek}) {
            uint8_t b[8];
            put_patch_int(b, v);
            c.insert(c.end(), b, b + 8);
        }
    }
    // The header needs compressed lengths, so all three streams must be finished before assembly.
    bytes cs = bz2(c), ds = bz2(diff), es = bz2(extra);
    return assemble_patch(static_cast<int64_t>(cs.size()), static_cast<int64_t>(ds.size()), newsize,
                          cs, ds, es);
}

bytes bsdiff(const bytes &old_data, const bytes &new_data)
{
    std::string dir = simdev::make_temp_dir("dwo_bsdiff");
    simdev::write_bytes(dir + "/old", old_data);
    simdev::write_bytes(dir + "/new", new_data);
    int status = -1;
    bytes patch;
    if (plat_run({"bsdiff", dir + "/old", dir + "/new", dir + "/patch"}, &status) == 0 &&
        status == 0) {
        patch = simdev::read_bytes(dir + "/patch");
    }
    simdev::remove_tree(dir);
    EXPECT_FALSE(patch.empty()) << "bsdiff did not run (Debian package bsdiff)";
    return patch;
}

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    // The count takes in the "." and ".." entries and the descriptor opendir itself holds, so
    // compare two results rather than reading one as an exact number.
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

bytes next_version(const bytes &old_data, uint32_t seed)
{
    bytes out = old_data;
    bytes noise = simdev::random_bytes(4096, seed);
    // Scattered small edits, like changed addresses in code.
    for (size_t i = 0; i < 200 && !out.empty(); ++i) {
        size_t at = (static_cast<size_t>(noise[i]) * 977 + i * 131) % out.size();
        out[at] = static_cast<uint8_t>(out[at] + noise[i + 200] + 1);
    }
    // An inserted block near one third and a deleted block near two thirds.
    size_t ins = out.size() / 3;
    out.insert(out.begin() + static_cast<long>(ins), noise.begin() + 1000, noise.begin() + 3000);
    size_t del = out.size() * 2 / 3;
    // Clamps the deletion to what is left. For 30000 old bytes the insertion gives 32000, the cut
    // starts at 21333 and removes 1500, leaving 30500; for empty input only 667 of the 2000
    // inserted bytes are cut.
    size_t del_len = std::min<size_t>(1500, out.size() - del);
    out.erase(out.begin() + static_cast<long>(del), out.begin() + static_cast<long>(del + del_len));
    return out;
}

}  // namespace patchsup
