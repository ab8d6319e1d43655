// The search service's supervision as the shell uses it, in one include:
//
//   setup step     orphan::cleanup(data_dir, orphan::orphan_images(exe))   before the first start
//                  start_or_report(publish_fault, config, state)           blocks up to 10 s + 30 s
//   command        get_sidecar_endpoint(state, fault_kind)                 on a blocking-pool thread
//   exit / update  state.shutdown = true; orphan::delete_record(data_dir);
//                  stop_current_sidecar(state)                             answers the clean-exit tag
//   audio code     sidecar_http_client()                                   one client per operation
#pragma once

#include "sidecar/http_client.h"
#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/orphan.h"
#include "sidecar/state.h"
#include "sidecar/token.h"
#include "sidecar/watchdog.h"
