// velhactl: control tool of the velha high-availability extension.
#include "tool_main.h"

int main(int argc, char** argv) {
  const tool::Info info{
      "velhactl", "velhactl 0.1.0",
      "velhactl: control tool of the velha high-availability extension\n"
      "\n"
      "Usage:\n"
      "  velhactl init --convert -D DATADIR --velha-port PORT --velha-node-id ID\n"
      "                --nquorum N --minnodes N --host HOST --port PORT\n"
      "                [--sync-standbys-min N] [--sync-standbys N]\n"
      "  velhactl add --use-leader \"host=H port=P velha-port=V\" -D DATADIR\n"
      "               --host HOST --port PORT [--mode referee|referee_with_wal]\n"
      "  velhactl --version\n"};
  int rc = tool::HandleCommon(info, argc, argv);
  if (rc >= 0) return rc;
  std::string cmd = argv[1];
  if (cmd == "init" || cmd == "add") return tool::Unsupported(info, argv[1]);
  std::fprintf(stderr, "velhactl: unknown command %s\n", argv[1]);
  return 2;
}
