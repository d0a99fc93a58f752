/*
 * Exports the probe for X11 sessions under an unmangled C name.
 */
#include "launcher/probe_entry.h"

extern "C" __attribute__((visibility("default"))) int varnhold_detect(int argc, char** argv) {
    return varnhold::launcher::runProbe(argc, argv, varnhold::session::openX11Desktop);
}
