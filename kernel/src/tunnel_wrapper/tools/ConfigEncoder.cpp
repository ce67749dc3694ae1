// Build-time host tool: enciphers the service configuration JSON for embedding in the library.
//
//   protect_config_encoder <config.json> <seed> <output.cpp>
//
// The JSON bytes are enciphered with the payload cipher under the key derived from the seed and
// Base64-encoded; the output defines tunnel::embeddedConfigText() with that text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tunnel_launcher/encrypt/Tea.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <config.json> <seed> <output.cpp>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    jx::core::Binary cipher;
    if (!tunnel::teaEncrypt(cipher, jx::core::Binary(json), tunnel::deriveKey(jx::core::String(argv[2])))) {
        std::fprintf(stderr, "cannot encipher %s\n", argv[1]);
        return 1;
    }
    const std::string text = jx::core::Binary::toBase64(cipher).utf8();

    // Write beside the target, then rename, so an interrupted build never leaves half a source file.
    const std::string output = argv[3];
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "// Generated at build time from the service configuration; do not edit.\n"
            << "#include \"tunnel_wrapper/BuildSettings.h\"\n\n"
            << "namespace tunnel {\n\n"
            << "const char* embeddedConfigText() {\n"
            << "    return \"" << text << "\";\n"
            << "}\n\n"
            << "}  // namespace tunnel\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", temporary.c_str());
        return 1;
    }
    return 0;
}
