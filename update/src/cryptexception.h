// The one error type of the RSA functions: a failed library call or file access, with a text
// that names the operation.
#pragma once

#include <exception>
#include <string>

class crypt_exception : public std::exception {
public:
    explicit crypt_exception(std::string message) : m_message(std::move(message)) {}
    ~crypt_exception() override = default;
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
