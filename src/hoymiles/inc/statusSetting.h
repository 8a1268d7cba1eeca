#ifndef HOYMILES_STATUS_SETTING_H
#define HOYMILES_STATUS_SETTING_H

// The two values of a port's status block that a caller writes: "onOff"
// (1 on, 0 off) and "limitActivePower" (percent of the rated power).
enum class StatusSetting { onOff, limitActivePower };

// The setting's value name, as a port lists it.
inline const char* statusSettingName(StatusSetting setting) {
  return setting == StatusSetting::limitActivePower ? "limitActivePower" : "onOff";
}

#endif
