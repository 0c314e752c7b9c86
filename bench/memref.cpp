// The yardstick of the instruction counts: memcpy and memcmp of a number of bytes in 64 KiB
// pieces, as a program that writes an image and reads it back for comparison would do at
// the least. Usage: qv_bench_memref BYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_bench_memref BYTES\n");
        return 2;
    }
    const unsigned long long bytes = std::strtoull(argv[1], nullptr, 0);
    constexpr std::size_t kPiece = 65536;
    // The source changes from piece to piece, as image bytes do; the copies land in one buffer.
    std::vector<unsigned char> source(1u << 20);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    std::vector<unsigned char> target(kPiece);
    unsigned long long differences = 0;
    for (unsigned long long done = 0; done < bytes; done += kPiece) {
        const std::size_t n = static_cast<std::size_t>(bytes - done < kPiece ? bytes - done : kPiece);
        const unsigned char* from = source.data() + (done % source.size());
        std::memcpy(target.data(), from, n);
        differences += std::memcmp(target.data(), from, n) != 0;
    }
    return differences == 0 ? 0 : 1;
}
