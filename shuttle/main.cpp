// shuttle: the station's upload client. Everything is in the uploader module.
#include "shuttle/uploader.hpp"

int main(int argc, char** argv) {
  return shuttle::uploader_main(argc, argv);
}
