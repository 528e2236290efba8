// The program's version identity, shown in its windows and compared with the published version.
#pragma once

namespace kovra::manager {

inline constexpr char kVersionIdentity[] = "Kovra/0.4.6";
inline constexpr char kProgramTitle[] = "柯瓦网站服务器 V0.4.6";
inline constexpr char kServerProductName[] = "Kovra Web Server";
inline constexpr char kServiceName[] = "Kovra";

}  // namespace kovra::manager
