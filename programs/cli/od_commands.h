// The commands on device files: od show and od check read a file; dcf apply writes a DCF's
// values to a node and dcf save reads a node into a DCF. Each parser checks everything it can
// before anything is sent.
#pragma once

#include "grammar.h"

namespace tarnix::tool {

void parse_od_file(ArgReader &args, Request &r);
void parse_dcf_apply(ArgReader &args, Request &r);
void parse_dcf_save(ArgReader &args, Request &r);

Shown run_od_show(const Request &r, Session &s);
Shown run_od_check(const Request &r, Session &s);
Shown run_dcf_apply(const Request &r, Session &s);
Shown run_dcf_save(const Request &r, Session &s);

}  // namespace tarnix::tool
