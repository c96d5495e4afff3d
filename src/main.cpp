#include "driver/run.h"
#include "host/host.h"

int main(int argc, char** argv) {
  auto host = pelmorix::MakeHost(argc, argv);
  int code = pelmorix::Run(*host);
  host->Exit(code);
}
