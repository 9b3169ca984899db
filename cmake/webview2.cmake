# The WebView2 SDK (headers and WebView2Loader.dll), restored from NuGet into
# the build folder at configure time. Never copied into the repository.
#
# Sets WEBVIEW2_ROOT, WEBVIEW2_INCLUDE_DIR, WEBVIEW2_LOADER_DLL and the
# interface target webview2_sdk (headers only: the loader is loaded at run time).
set(WEBVIEW2_VERSION 1.0.3719.77 CACHE STRING "Microsoft.Web.WebView2 NuGet package version")

set(_wv2_packages ${CMAKE_BINARY_DIR}/nuget)
set(WEBVIEW2_ROOT ${_wv2_packages}/microsoft.web.webview2/${WEBVIEW2_VERSION})
set(WEBVIEW2_INCLUDE_DIR ${WEBVIEW2_ROOT}/build/native/include)
set(WEBVIEW2_LOADER_DLL ${WEBVIEW2_ROOT}/build/native/x64/WebView2Loader.dll)

if(NOT EXISTS ${WEBVIEW2_INCLUDE_DIR}/WebView2.h OR NOT EXISTS ${WEBVIEW2_LOADER_DLL})
  find_program(DOTNET dotnet)
  if(NOT DOTNET)
    message(FATAL_ERROR "The WebView2 SDK is restored with 'dotnet restore'; dotnet was not found")
  endif()
  # A project that only references the package: restoring it fetches the package.
  set(_wv2_project ${CMAKE_BINARY_DIR}/nuget-restore)
  file(MAKE_DIRECTORY ${_wv2_project})
  file(WRITE ${_wv2_project}/webview2-sdk.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"${WEBVIEW2_VERSION}\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${WEBVIEW2_VERSION} from NuGet")
  execute_process(
    COMMAND ${DOTNET} restore ${_wv2_project}/webview2-sdk.csproj --packages ${_wv2_packages}
    WORKING_DIRECTORY ${_wv2_project}
    RESULT_VARIABLE _wv2_result
    OUTPUT_VARIABLE _wv2_out
    ERROR_VARIABLE _wv2_out)
  if(NOT _wv2_result EQUAL 0 OR NOT EXISTS ${WEBVIEW2_INCLUDE_DIR}/WebView2.h)
    message(FATAL_ERROR "Restoring Microsoft.Web.WebView2 ${WEBVIEW2_VERSION} failed:\n${_wv2_out}")
  endif()
endif()

if(NOT TARGET webview2_sdk)
  add_library(webview2_sdk INTERFACE)
  # The shim folder mends what mingw-w64 spells differently from the SDK.
  target_include_directories(webview2_sdk SYSTEM INTERFACE
    ${PROJECT_SOURCE_DIR}/shell/src/win32/shim ${WEBVIEW2_INCLUDE_DIR})
endif()
