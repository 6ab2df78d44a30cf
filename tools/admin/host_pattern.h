// The host name patterns `vantrel-admin host block|open` take.
#pragma once
#include <string>
#include <string_view>

// The pattern lowercased in *pattern: an exact host name (labels of
// letters, digits and hyphens, 1-63 characters each, not starting or
// ending with a hyphen, underscores tolerated; 253 characters in all) or
// "*." and such a name (251 characters in all). Empty when it is one,
// else why it is not, for the operator.
std::string check_host_pattern(std::string_view text, std::string *pattern);
