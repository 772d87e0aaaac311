#ifndef CARD_CARDEXCEPTION_H
#define CARD_CARDEXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "qv/Visibility.h"

namespace card
{

// Typed details that throwers attach to card errors.
using tag_command = boost::error_info<struct tag_command_, const char *>;
using tag_status_code = boost::error_info<struct tag_status_code_, std::uint16_t>;
using tag_error_text = boost::error_info<struct tag_error_text_, const char *>;
using tag_error_data = boost::error_info<struct tag_error_data_, std::uint32_t>;
// Why a channel failed: the reader error's diagnostic text, or what was wrong with the answer.
using tag_cause = boost::error_info<struct tag_cause_, std::string>;

// Diagnostics show a status word by its ISO 7816-4 text.
std::string to_string(const tag_status_code &detail);

// Base of the card errors. Details ride as error information and survive
// copies, so a card error can also travel through an exception pointer.
class QV_VISIBLE CardException : public std::exception, public boost::exception
{
public:
    const char *what() const noexcept override;
};

class QV_VISIBLE InvalidDataException : public CardException
{
public:
    const char *what() const noexcept override;
};

class QV_VISIBLE OperationNotSupportedException : public CardException
{
public:
    const char *what() const noexcept override;
};

class QV_VISIBLE AccessViolationException : public CardException
{
public:
    const char *what() const noexcept override;
};

class QV_VISIBLE VerificationException : public CardException
{
public:
    explicit VerificationException(std::int16_t retries = -1) noexcept : retryCounter(retries) {}
    const char *what() const noexcept override;

    // Tries left: the low four bits of a 63Cx answer, -1 when blocked (6983).
    std::int16_t retryCounter;
};

// An exchange with the reader failed.
class QV_VISIBLE ChannelException : public std::exception, public boost::exception
{
public:
    const char *what() const noexcept override;
};

// A byte string that is no valid command APDU. Deliberately not a card error:
// a malformed command is the caller's fault, not the card's.
class QV_VISIBLE ApduException : public std::exception
{
public:
    const char *what() const noexcept override;
};

namespace service
{

using tag_algorithm = boost::error_info<struct tag_algorithm_, std::string>;

class QV_VISIBLE UnsupportedAlgorithmException : public std::exception, public boost::exception
{
public:
    const char *what() const noexcept override;
};

} // namespace service

} // namespace card

#endif
