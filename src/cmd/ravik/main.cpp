// The ravik process: build the application, build the driver, run.
#include "host/app/app.h"
#include "services/ravik_driver.h"

int main(int argc, char** argv) {
  driver::BlockStopSignals();
  driver::InitConfig(argc, argv);
  auto app = driver::NewApp();
  auto ravik = services::NewRavikDriver();
  app->Start(ravik);
}
