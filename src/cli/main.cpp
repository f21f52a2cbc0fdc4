#include "cli/main.h"
namespace vexa::cli {
int main(int, char**) { return 0; }
}
