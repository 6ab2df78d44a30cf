// Reading a password for the capability query: from the terminal without
// echo when standard input is one, else one line of standard input. It is
// never taken from the command line, where every user of the host can see
// it.
#pragma once
#include <cstddef>
#include <string>

struct password_buffer {
  char text[256];
  size_t length = 0;
  password_buffer() : text{} {}
  ~password_buffer();  // wipes the text
  password_buffer(const password_buffer &) = delete;
  password_buffer &operator=(const password_buffer &) = delete;
};

// Fills out (without the line end); on failure returns the reason, worded
// for the operator and never holding the password.
std::string read_password(password_buffer &out);
