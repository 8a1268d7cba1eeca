#ifndef HOYMILES_DTUCTL_JSON_CHANNEL_H
#define HOYMILES_DTUCTL_JSON_CHANNEL_H

#include <string>

// Keeps standard output for the JSON document alone. The library writes its
// frame trace with printf, so while an object lives, file descriptor 1 goes
// to standard error and only `write` reaches the real standard output.
class JsonChannel {
 public:
  JsonChannel();
  ~JsonChannel();

  JsonChannel(const JsonChannel&) = delete;
  JsonChannel& operator=(const JsonChannel&) = delete;

  // Writes `text` and a line end to the real standard output at once; false
  // when it could not (a closed pipe, for example).
  bool write(const std::string& text);

 private:
  int realStdout;
};

#endif
