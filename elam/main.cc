// tarnvik-elam-image OUTPUT MAJOR.MINOR.BUILD: writes the TarnvikElam driver
// file with the test signer's certificate information and the version.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "elam/certificate_info.h"
#include "elam/elam_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarnvik-elam-image OUTPUT MAJOR.MINOR.BUILD\n");
    return 2;
  }
  elam::ElamImageVersion version;
  if (std::sscanf(argv[2], "%hu.%hu.%hu", &version.major, &version.minor, &version.build) != 3) {
    std::fprintf(stderr, "tarnvik-elam-image: bad version %s\n", argv[2]);
    return 2;
  }
  const std::vector<uint8_t> image = elam::BuildElamImage(
      elam::EncodeCertificateInfo(elam::TestSignerCertificateEntries()), version);
  const std::string temporary = std::string(argv[1]) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out) return 1;
  }
  return std::rename(temporary.c_str(), argv[1]) == 0 ? 0 : 1;
}
