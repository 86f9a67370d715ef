// A tunnel profile and DNS list that every validation rule accepts.
#pragma once

#include <string>

namespace tarnivex::testing {

inline constexpr char kValidDns[] = "10.8.0.1,1.1.1.1";
// The private key of validProfile(): it may reach awg-quick only through the
// profile file, never an argument, an environment variable or a log line.
inline constexpr char kSampleKeyMaterial[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

inline std::string validProfile() {
  return std::string("[Interface]\n") + "PrivateKey = " + std::string(kSampleKeyMaterial) +
         "\n"
         "Address = 10.8.0.2/32\n"
         "Jc = 4\n"
         "Jmin = 40\n"
         "Jmax = 70\n"
         "S1 = 0\n"
         "S2 = 0\n"
         "H1 = 1\n"
         "H2 = 2\n"
         "H3 = 3\n"
         "H4 = 4\n"
         "\n"
         "[Peer]\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "Endpoint = vpn.example.net:51820\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "PersistentKeepalive = 25\n";
}

}  // namespace tarnivex::testing
