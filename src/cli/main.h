// The program's entry: picks the command from the arguments and runs it.
#pragma once

namespace vexa::cli {
// Returns the process exit status. Some paths end the process themselves (signal timer).
int main(int argc, char** argv);
}  // namespace vexa::cli
