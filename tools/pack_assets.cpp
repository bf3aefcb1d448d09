// Packs files into the archive that the program embeds:
//   pack_assets OUT NAME=FILE... PREFIX=DIR/...
// An argument ending in "/" adds every file below DIR under PREFIX (source maps left out);
// otherwise it adds one file under NAME. Archive layout, little-endian:
//   "KWA1" u32 count, then per entry: u32 name length, name, u64 data length, data.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace fs = std::filesystem;

static void put_u32(std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
static void put_u64(std::ofstream& out, uint64_t v) { out.write(reinterpret_cast<const char*>(&v), 8); }

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pack_assets OUT NAME=FILE... PREFIX=DIR/...\n";
        return 2;
    }
    std::map<std::string, fs::path> files;  // sorted names make the archive reproducible
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::cerr << "pack_assets: bad argument " << arg << "\n";
            return 2;
        }
        std::string name = arg.substr(0, eq);
        fs::path src = arg.substr(eq + 1);
        if (!arg.ends_with("/")) {
            files[name] = src;
            continue;
        }
        if (!fs::is_directory(src)) {
            std::cerr << "pack_assets: missing folder " << src << " (run scripts/bootstrap.sh)\n";
            return 1;
        }
        for (const auto& e : fs::recursive_directory_iterator(src)) {
            if (!e.is_regular_file() || e.path().extension() == ".map") continue;
            files[name + fs::relative(e.path(), src).generic_string()] = e.path();
        }
    }
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write("KWA1", 4);
    put_u32(out, static_cast<uint32_t>(files.size()));
    for (const auto& [name, path] : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "pack_assets: cannot read " << path << "\n";
            return 1;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        put_u32(out, static_cast<uint32_t>(name.size()));
        out.write(name.data(), static_cast<std::streamsize>(name.size()));
        put_u64(out, data.size());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    out.close();
    if (!out) {
        std::cerr << "pack_assets: write failed\n";
        return 1;
    }
    fs::rename(tmp, argv[1]);
    return 0;
}
