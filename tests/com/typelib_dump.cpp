// Prints a type library as stable text: every type in library order with its flags, and every
// member with its dispatch id, kind, slot, parameter types and help string. The output does not
// depend on the target's pointer size, so the 32-bit and the 64-bit builds of the same IDL give
// the same text (apart from the syskind line), and the text can be compared with a reviewed copy.
//
//   typelib_dump <file with a type library>   (a .tlb, or a DLL that embeds one)
#include <windows.h>
// The other system headers need windows.h first.
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "com/com_ptr.h"

namespace {

using gyrovane::com::ComPtr;

// Reads up to the first zero and gives an empty string for null, which is how an absent name or
// help string arrives. Units from 0x80 up become '?', which keeps the output plain ASCII.
std::string Narrow(const wchar_t* w) {
  std::string s;
  if (w == nullptr) return s;
  for (; *w != 0; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

// Owns one BSTR that an API writes through &b. SysFreeString accepts null, so an unfilled one is
// fine. Fill it once, since a second write would leak the first string, and don't copy it, since
// both copies would free the same string.
struct Bstr {
  BSTR b = nullptr;
  ~Bstr() { SysFreeString(b); }
  std::string str() const { return Narrow(b); }
};

std::string GuidText(const GUID& g) {
  wchar_t buf[64];
  StringFromGUID2(g, buf, 64);
  return Narrow(buf);
}

// Names follow the order of the table, and each matched bit is cleared from value. What remains is
// printed in hexadecimal, so a flag missing from the table still shows up in a comparison:
// TypeFlags(0x8040) gives "dual|0x8000". Zero gives "-".
std::string Flags(unsigned value, std::initializer_list<std::pair<unsigned, const char*>> names) {
  std::string out;
  for (auto [bit, name] : names) {
    if ((value & bit) == 0) continue;
    if (!out.empty()) out += "|";
    out += name;
    value &= ~bit;
  }
  if (value != 0) {
    char rest[32];
    std::snprintf(rest, sizeof rest, "%s0x%x", out.empty() ? "" : "|", value);
    out += rest;
  }
  return out.empty() ? "-" : out;
}

std::string TypeFlags(unsigned f) {
  return Flags(f, {{TYPEFLAG_FAPPOBJECT, "appobject"},
                   {TYPEFLAG_FCANCREATE, "cancreate"},
                   {TYPEFLAG_FLICENSED, "licensed"},
                   {TYPEFLAG_FPREDECLID, "predeclid"},
                   {TYPEFLAG_FHIDDEN, "hidden"},
                   {TYPEFLAG_FCONTROL, "control"},
                   {TYPEFLAG_FDUAL, "dual"},
                   {TYPEFLAG_FNONEXTENSIBLE, "nonextensible"},
                   {TYPEFLAG_FOLEAUTOMATION, "oleautomation"},
                   {TYPEFLAG_FRESTRICTED, "restricted"},
                   {TYPEFLAG_FAGGREGATABLE, "aggregatable"},
                   {TYPEFLAG_FREPLACEABLE, "replaceable"},
                   {TYPEFLAG_FDISPATCHABLE, "dispatchable"},
                   {TYPEFLAG_FREVERSEBIND, "reversebind"},
                   {TYPEFLAG_FPROXY, "proxy"}});
}

std::string FuncFlags(unsigned f) {
  return Flags(f, {{FUNCFLAG_FRESTRICTED, "restricted"},
                   {FUNCFLAG_FSOURCE, "source"},
                   {FUNCFLAG_FBINDABLE, "bindable"},
                   {FUNCFLAG_FREQUESTEDIT, "requestedit"},
                   {FUNCFLAG_FDISPLAYBIND, "displaybind"},
                   {FUNCFLAG_FDEFAULTBIND, "defaultbind"},
                   {FUNCFLAG_FHIDDEN, "hidden"},
                   {FUNCFLAG_FUSESGETLASTERROR, "usesgetlasterror"},
                   {FUNCFLAG_FDEFAULTCOLLELEM, "defaultcollelem"},
                   {FUNCFLAG_FUIDEFAULT, "uidefault"},
                   {FUNCFLAG_FNONBROWSABLE, "nonbrowsable"},
                   {FUNCFLAG_FREPLACEABLE, "replaceable"},
                   {FUNCFLAG_FIMMEDIATEBIND, "immediatebind"}});
}

const char* KindName(TYPEKIND k) {
  switch (k) {
    case TKIND_ENUM:
      return "enum";
    case TKIND_RECORD:
      return "record";
    case TKIND_MODULE:
      return "module";
    case TKIND_INTERFACE:
      return "interface";
    case TKIND_DISPATCH:
      return "dispinterface";
    case TKIND_COCLASS:
      return "coclass";
    case TKIND_ALIAS:
      return "alias";
    case TKIND_UNION:
      return "union";
    default:
      return "?";
  }
}

const char* InvokeKind(INVOKEKIND k) {
  switch (k) {
    case INVOKE_FUNC:
      return "method";
    case INVOKE_PROPERTYGET:
      return "propget";
    case INVOKE_PROPERTYPUT:
      return "propput";
    case INVOKE_PROPERTYPUTREF:
      return "propputref";
    default:
      return "?";
  }
}

// Follows pointers by recursion, adding one "*" per level, so a pointer to a pointer to long is
// "long**". The owner must be the type info that t came from, because an hreftype has meaning only
// there.
std::string TypeName(ITypeInfo* owner, const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR:
      return TypeName(owner, *t.lptdesc) + "*";
    case VT_USERDEFINED: {
      ComPtr<ITypeInfo> ref;
      if (FAILED(owner->GetRefTypeInfo(t.hreftype, ref.put()))) return "?userdefined";
      Bstr name;
      ref->GetDocumentation(MEMBERID_NIL, &name.b, nullptr, nullptr, nullptr);
      return name.str();
    }
    case VT_I2:
      return "short";
    case VT_I4:
      return "long";
    case VT_BSTR:
      return "BSTR";
    case VT_VARIANT:
      return "VARIANT";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_HRESULT:
      return "HRESULT";
    case VT_VOID:
      return "void";
    case VT_DISPATCH:
      return "IDispatch*";
    case VT_UNKNOWN:
      return "IUnknown*";
    default: {
      char buf[16];
      // Types without a name above keep their number, so VT_UI4 prints as "vt19". A safe array
      // also ends here, without its element type.
      std::snprintf(buf, sizeof buf, "vt%d", t.vt);
      return buf;
    }
  }
}

// Each name brings a trailing comma and the last one is removed: in plus optional gives
// "[in,optional]", no flags gives "[]". Other bits, such as the one for a default value, are not
// shown.
std::string ParamFlags(USHORT f) {
  std::string out;
  if (f & PARAMFLAG_FIN) out += "in,";
  if (f & PARAMFLAG_FOUT) out += "out,";
  if (f & PARAMFLAG_FRETVAL) out += "retval,";
  if (f & PARAMFLAG_FOPT) out += "optional,";
  if (!out.empty()) out.pop_back();
  return "[" + out + "]";
}

void DumpFunctions(ITypeInfo* info, const TYPEATTR& attr) {
  for (UINT i = 0; i < attr.cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(info->GetFuncDesc(i, &fd))) continue;
    // The dispatch view of a dual interface repeats IUnknown's and IDispatch's methods; they
    // are the system's, not the library's.
    if ((fd->wFuncFlags & FUNCFLAG_FRESTRICTED) != 0 && fd->memid >= 0x60000000 &&
        fd->memid < 0x60020000) {
      // The range covers the ids 0x60000000 to 0x6001FFFF. Skipping still has to release the
      // description, which belongs to the type info. Negative ids, such as that of an enumerator
      // property, fall below the range and are kept.
      info->ReleaseFuncDesc(fd);
      continue;
    }
    // GetNames puts the member's name first and the parameter names after it, so 32 entries hold
    // the member and 31 parameters. The caller owns the strings, hence the loop that frees them
    // below.
    BSTR names[32] = {};
    UINT count = 0;
    info->GetNames(fd->memid, names, 32, &count);
    Bstr help;
    info->GetDocumentation(fd->memid, nullptr, &help.b, nullptr, nullptr);
    std::printf("  %s id=%ld", InvokeKind(fd->invkind), static_cast<long>(fd->memid));
    if (fd->funckind != FUNC_DISPATCH) {
      // oVft is a byte offset, so dividing by the pointer size gives the same slot on both
      // targets: 56 / 8 and 28 / 4 are both 7, the first slot after IDispatch's. Pure dispatch
      // members have no vtable entry and print no slot.
      std::printf(" slot=%d", static_cast<int>(fd->oVft / static_cast<int>(sizeof(void*))));
    }
    std::printf(" %s %s(", TypeName(info, fd->elemdescFunc.tdesc).c_str(),
                Narrow(count > 0 ? names[0] : nullptr).c_str());
    for (SHORT p = 0; p < fd->cParams; ++p) {
      const ELEMDESC& e = fd->lprgelemdescParam[p];
      // Parameter p has its name at p + 1, because index 0 is the member itself. Where GetNames
      // returned fewer names, "_" stands in.
      const UINT n = static_cast<UINT>(p) + 1;
      std::printf("%s%s %s %s", p == 0 ? "" : ", ", ParamFlags(e.paramdesc.wParamFlags).c_str(),
                  TypeName(info, e.tdesc).c_str(), n < count ? Narrow(names[n]).c_str() : "_");
    }
    std::printf(") flags=%s", FuncFlags(fd->wFuncFlags).c_str());
    if (help.b != nullptr) std::printf(" help=\"%s\"", help.str().c_str());
    std::printf("\n");
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(fd);
  }
}

void DumpVariables(ITypeInfo* info, const TYPEATTR& attr) {
  for (UINT i = 0; i < attr.cVars; ++i) {
    VARDESC* vd = nullptr;
    if (FAILED(info->GetVarDesc(i, &vd))) continue;
    Bstr name, help;
    info->GetDocumentation(vd->memid, &name.b, &help.b, nullptr, nullptr);
    std::printf("  const %s", name.str().c_str());
    // The kind is tested first because lpvarValue shares a union with the instance offset, which
    // is not a pointer.
    if (vd->varkind == VAR_CONST && vd->lpvarValue != nullptr) {
      VARIANT v;
      VariantInit(&v);
      // Converting to VT_I4 lets constants of different integer types print alike. One that can't
      // convert, such as the text "abc", is listed without a value. The result holds a plain long,
      // so v needs no VariantClear.
      if (SUCCEEDED(VariantChangeType(&v, vd->lpvarValue, 0, VT_I4))) {
        std::printf(" = %ld", static_cast<long>(v.lVal));
      }
    }
    if (help.b != nullptr) std::printf(" help=\"%s\"", help.str().c_str());
    std::printf("\n");
    info->ReleaseVarDesc(vd);
  }
}

// Lists a coclass's interfaces, or the base of an interface. Each index is turned into a reference
// handle and then into a type info, and an entry that fails either step is left out.
void DumpImplTypes(ITypeInfo* info, const TYPEATTR& attr) {
  for (UINT i = 0; i < attr.cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    ComPtr<ITypeInfo> impl;
    if (FAILED(info->GetRefTypeOfImplType(i, &ref)) ||
        FAILED(info->GetRefTypeInfo(ref, impl.put())))
      continue;
    // flags starts at 0, so an entry without flags prints "[]". Default and source together print
    // "[default,source]".
    info->GetImplTypeFlags(i, &flags);
    Bstr name;
    impl->GetDocumentation(MEMBERID_NIL, &name.b, nullptr, nullptr, nullptr);
    std::string f;
    if (flags & IMPLTYPEFLAG_FDEFAULT) f += "default,";
    if (flags & IMPLTYPEFLAG_FSOURCE) f += "source,";
    if (!f.empty()) f.pop_back();
    std::printf("  implements %s [%s]\n", name.str().c_str(), f.c_str());
  }
}

// Prints one header line and then the members, in a fixed order so that two dumps can be compared
// line by line. The prefix is the library index for a listed type, or a label for the vtable half
// of a dual interface.
void DumpType(ITypeInfo* info, const char* prefix) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  Bstr name, help;
  info->GetDocumentation(MEMBERID_NIL, &name.b, &help.b, nullptr, nullptr);
  std::printf("%s%s %s %s flags=%s", prefix, KindName(attr->typekind), name.str().c_str(),
              GuidText(attr->guid).c_str(), TypeFlags(attr->wTypeFlags).c_str());
  if (help.b != nullptr) std::printf(" help=\"%s\"", help.str().c_str());
  std::printf("\n");
  DumpImplTypes(info, *attr);
  DumpFunctions(info, *attr);
  DumpVariables(info, *attr);
  // Released last, because the three calls above read their counts from attr.
  info->ReleaseTypeAttr(attr);
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the library can't be loaded and 0 after a dump. Errors go
// to stderr, which keeps them out of the text to be compared. The wide entry point passes the path
// on without a code page conversion.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: typelib_dump <file>\n");
    return 2;
  }
  ComPtr<ITypeLib> lib;
  // REGKIND_NONE loads the library without registering it, so a dump leaves the registry
  // unchanged.
  const HRESULT hr = LoadTypeLibEx(argv[1], REGKIND_NONE, lib.put());
  if (FAILED(hr)) {
    std::fprintf(stderr, "LoadTypeLibEx failed: 0x%08lx\n", static_cast<unsigned long>(hr));
    return 1;
  }
  TLIBATTR* la = nullptr;
  lib->GetLibAttr(&la);
  Bstr name, help;
  // Index -1 asks for the documentation of the library itself instead of one of its types.
  lib->GetDocumentation(-1, &name.b, &help.b, nullptr, nullptr);
  std::printf("syskind %s\n", la->syskind == SYS_WIN64   ? "win64"
                              : la->syskind == SYS_WIN32 ? "win32"
                                                         : "other");
  std::printf("library %s %s %d.%d lcid=%lu help=\"%s\"\n", name.str().c_str(),
              GuidText(la->guid).c_str(), la->wMajorVerNum, la->wMinorVerNum,
              static_cast<unsigned long>(la->lcid), help.str().c_str());
  lib->ReleaseTLibAttr(la);

  const UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> info;
    if (FAILED(lib->GetTypeInfo(i, info.put()))) continue;
    char prefix[16];
    // The index is at most ten digits, so with the space and the terminator it fits in 16.
    std::snprintf(prefix, sizeof prefix, "%u ", i);
    DumpType(info.get(), prefix);
    // The vtable half of a dual interface.
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    // The answer is copied into a bool because attr can't be read after ReleaseTypeAttr.
    const bool dual = attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> vtable;
    // The library lists a dual interface as its dispatch view. On that view the index -1 is a
    // special request for the handle of the matching vtable interface, whose methods carry the
    // slots. If either call fails, just the dispatch view is printed.
    if (dual && SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
        SUCCEEDED(info->GetRefTypeInfo(ref, vtable.put()))) {
      DumpType(vtable.get(), "  dual-half ");
    }
  }
  return 0;
}
