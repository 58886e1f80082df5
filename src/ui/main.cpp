// velotune: the windowed program.
#include "ui/gui_app.h"

int main(int argc, char** argv) {
  return ui::RunGui(argc, argv);
}
