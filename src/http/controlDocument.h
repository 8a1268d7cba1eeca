#ifndef HOYMILES_HTTP_CONTROL_DOCUMENT_H
#define HOYMILES_HTTP_CONTROL_DOCUMENT_H

#include <string>

#include "plantControlService/plantControlService.h"

// The plant controller as /api/plant/control serves it, one JSON line:
//   {"mode": "strict", "zeroExport": false, "zeroExportConfigured": false,
//    "target": "800 W",
//    "from": {"cap": "command", "mode": "configuration",
//             "zeroExport": "configuration"},     (where each comes from)
//    "cap": {"value": 800, "unit": "W"},          (null without a cap)
//    "computation": {"sequence": 12, "basis": "cap", "allowedTotal": 800,
//                    "gridPower": null, "meterAge": null, "fallback": false,
//                    "problem": "", "limits": [{"serialNumber": "116190000001",
//                    "percent": 20, "watts": 320, "countedAt": null, "answering": true,
//                    "writable": true, "write": true}]},
//                                                  (null before the first)
//    "writes": [{"serialNumber": "116190000001", "percent": 20, "result": "ok",
//                "reason": "", "applied": true, "followed": true}],
//                                                  (the last one per microinverter)
//    "problems": [{"kind": "rated_power", "serialNumber": "116190000001",
//                  "text": "..."}],                (what is wrong now)
//    "writeResults": {"ok": 3, "refused": 0, "no_answer": 0, "superseded": 0,
//                     "invalid": 0}}               (every write since the start)
std::string controlDocument(const ControlStatus& status);

#endif
