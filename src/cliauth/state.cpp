/*
 * Makes the random state string of a sign-in: 16 bytes written as 32 lowercase hexadecimal
 * characters. GenerateState takes its random source as a parameter, and SystemRandom has the shape
 * of such a source.
 */
#include <array>
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QRandomGenerator>

#include "cliauth/cliauth.h"
#include "clilog/format.h"

namespace quibo::cliauth {

Result<void> SystemRandom(std::span<std::uint8_t> out) {
  QRandomGenerator* gen = QRandomGenerator::system();
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t word = gen->generate();
    // Each 32-bit word gives up to four bytes, lowest first. The second bound ends a partial word:
    // 6 bytes take two words and use half of the last.
    for (int b = 0; b < 4 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  return {};
}

Result<std::string> GenerateState(const RandomSource& random) {
  std::array<std::uint8_t, 16> raw{};
  if (auto ok = random(raw); !ok) {
    return Error::New(clilog::Format("%s: %v", ErrGenerateState.text, ok.error()),
                      &ErrGenerateState);
  }
  return QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()))
      .toHex()
      .toStdString();
}

}  // namespace quibo::cliauth
