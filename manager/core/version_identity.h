// The program's version identity, shown in its windows and compared with the published version.
#pragma once

namespace kovra::manager {

inline constexpr char kVersionIdentity[] = "Kovra/0.4.6";
inline constexpr char kProgramTitle[] = "柯瓦网站服务器 V0.4.6";
inline constexpr char kServerProductName[] = "Kovra Web Server";
inline constexpr char kServiceName[] = "Kovra";

// The project's web site (home, help, embedded page, plug-in centre) and the maker's domain shown
// for the program's own rows.
inline constexpr char kProjectSite[] = "https://www.kovra.example";
inline constexpr char kMakerDomain[] = "www.kovra.example";

}  // namespace kovra::manager
