// The fixed package of the manifest target and of its seeds: entries cpuap (a patch of the old
// image) and nvrw (a gzip image), with a manifest that names the image cpuap expects and the
// one it produces, for the installed version `version`.
#pragma once

#include <zlib.h>

#include "fuzz_support.h"
#include "host/dwo_bsdiff.h"
#include "host/manifest_writer.h"

inline fuzz::bytes fuzz_manifest_package(const char *version = "V1")
{
    const fuzz::bytes old = fuzz::old_image();
    fuzz::bytes next = old;
    for (size_t i = 0; i < next.size(); i += 61) {
        next[i] = static_cast<uint8_t>(next[i] + 1);
    }
    dwo_package_entry cpuap;
    cpuap.name = "cpuap";
    if (dwo_bsdiff(old.data(), old.size(), next.data(), next.size(), &cpuap.data) != 0) {
        fuzz::fail("the patch generator failed");
    }
    dwo_package_entry nvrw;
    nvrw.name = "nvrw";
    z_stream zs{};
    nvrw.data.resize(compressBound(static_cast<uLong>(old.size())) + 32);
    if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fuzz::fail("zlib failed");
    }
    zs.next_in = const_cast<Bytef *>(old.data());
    zs.avail_in = static_cast<uInt>(old.size());
    zs.next_out = nvrw.data.data();
    zs.avail_out = static_cast<uInt>(nvrw.data.size());
    const int z = deflate(&zs, Z_FINISH);
    nvrw.data.resize(zs.total_out);
    deflateEnd(&zs);
    if (z != Z_STREAM_END) {
        fuzz::fail("zlib failed");
    }
    dwo_manifest_info info;
    info.target_version = "V2";
    dwo_manifest_item cpuap_out{"cpuap", next.size(), {}};
    dwo_sha256(next.data(), next.size(), &cpuap_out.sha);
    dwo_manifest_item cpuap_in{"cpuap", old.size(), {}};
    dwo_sha256(old.data(), old.size(), &cpuap_in.sha);
    info.expect = {cpuap_in};
    info.produce = {cpuap_out};
    fuzz::bytes pkg;
    std::string error;
    if (dwo_package_encode_with_manifest(version, {cpuap, nvrw}, info, nullptr, &pkg, &error) !=
        0) {
        fuzz::fail("the package writer failed: %s", error.c_str());
    }
    return pkg;
}
