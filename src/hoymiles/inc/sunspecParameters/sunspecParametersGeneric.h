#ifndef HOYMILES_SUNSPEC_PARAMETERS_GENERIC_H
#define HOYMILES_SUNSPEC_PARAMETERS_GENERIC_H

#include <cstdint>
#include <string>
#include <utility>

// One typed point of a device's SunSpec block.
class SunspecParameter {
 public:
  enum SunspecValueType : std::int32_t {
    uint32 = 0,
    uint16 = 1,
    string32 = 2,
    string16 = 3,
    sunssf = 4,
    int16 = 5,
    acc32 = 6,
    float32 = 7,
    enum16 = 8
  };

  union SunspecValue {
    std::uint32_t u32;
    std::uint16_t u16;
    std::uint16_t ssf;
    std::int32_t i16;
    std::uint16_t a32;
    float f;
    std::uint16_t e16;
  };

  SunspecParameter(std::string name, int registerAddressOffset, int registerSize);
  virtual ~SunspecParameter() = default;

  // Decodes the point from the block read; `addressOffset` is the index in
  // `registers` of the block's first register.
  virtual void getValueFromRegisters(uint16_t* registers, int addressOffset);

  // Copies of the scalar value and of the point type.
  std::pair<SunspecValue, SunspecValueType> getValue();

  // Word offset of the point in the block and its width: what a block read
  // must cover.
  int registerEnd() const { return registerAddressOffset + registerSize; }

 protected:
  std::string name;
  int registerAddressOffset;
  int registerSize;
  SunspecValueType valueType;
  SunspecValue value;
};

// A text point. It keeps its text in a string of its own in place of the
// scalar union.
class SunspecParameterString32 : public SunspecParameter {
 public:
  SunspecParameterString32(std::string name, int registerAddressOffset, int registerSize);

  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;

  const std::string& text() const { return value; }
  // The text decoded in an earlier run.
  void setText(const std::string& text) { value = text; }

 protected:
  std::string value;
};

#endif
