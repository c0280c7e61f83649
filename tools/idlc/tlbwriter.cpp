/*
 * Turns a model's library block into the data of a type library. The header is copied first, then
 * the import libraries and the library's members get their indexes, and last a worklist builds one
 * type info per declaration. Building a type resolves the types it mentions, and that can append
 * further declarations to the worklist or add an import, so the loop ends only when no new ones
 * turn up. Indexes are handed out once and only ever appended to, so a reference stays valid
 * however much is added later.
 */
#include "tlbwriter.h"

#include <algorithm>
#include <map>

#include "base/oleauto.h"

namespace idlc {

namespace tl = trellis::typelib;

namespace {

constexpr uint16_t TF_DUAL = 0x40, TF_OLEAUTOMATION = 0x100, TF_DISPATCHABLE = 0x1000;
constexpr uint16_t PF_OPT = 0x10, PF_HASDEFAULT = 0x20;

class Builder {
public:
    explicit Builder(const Model& m) : m_(m) {}

    tl::Library run() {
        const LibraryBlock& lb = m_.library;
        lib_.libid = lb.uuid;
        lib_.major = lb.major;
        lib_.minor = lb.minor;
        lib_.lcid = lb.lcid;
        lib_.flags = lb.flags;
        lib_.name = lb.name;
        lib_.doc = lb.helpstring;
        lib_.helpFile = lb.helpFile;
        lib_.helpContext = lb.helpContext;
        // Registering these first gives them the lowest import indexes and keeps them in the
        // output even if no type refers to them.
        for (int index : lb.importlibs) importIndex(index);
        // The members take the first type indexes in the order the library lists them; one listed
        // twice keeps its first index.
        for (Decl* d : lb.members) place(d);
        // Types appended while building (outside declarations that the library names) are built in turn.
        for (size_t i = 0; i < order_.size(); ++i) {
            // build() can reach place(), which grows lib_.types and may move its storage, so the
            // result is held in a local before types[i] is looked up. The size is read again on
            // each turn for the same reason.
            tl::TypeInfo t = build(*order_[i]);
            lib_.types[i] = std::move(t);
        }
        // lib_ is a member, so it would be copied without the move. The builder is spent
        // afterwards: run() is for one call.
        return std::move(lib_);
    }

private:
    // The import index of model import `index`, added to the library's import list if new.
    uint32_t importIndex(int index) {
        auto it = importMap_.find(index);
        if (it != importMap_.end()) return it->second;
        const ImportedLibrary& imp = *m_.imports[size_t(index)];
        tl::Import im{imp.lib.libid, imp.lib.major, imp.lib.minor, imp.lib.lcid, imp.file};
        lib_.imports.push_back(im);
        uint32_t i = uint32_t(lib_.imports.size() - 1);
        importMap_[index] = i;
        return i;
    }

    // Prefers the model's own import of that library, then an entry a former call appended, and
    // only then appends one. The middle search is needed because the appended entry has no model
    // index and so is not in importMap_.
    uint32_t stdoleIndex() {
        for (size_t i = 0; i < m_.imports.size(); ++i) {
            if (m_.imports[i]->lib.libid == tl::kStdOleLibid) return importIndex(int(i));
        }
        for (size_t i = 0; i < lib_.imports.size(); ++i) {
            if (lib_.imports[i].libid == tl::kStdOleLibid) return uint32_t(i);
        }
        lib_.imports.push_back({tl::kStdOleLibid, 2, 0, 0, "stdole2.tlb"});
        return uint32_t(lib_.imports.size() - 1);
    }

    // The type info index of a declaration of this file, placed at the end if new.
    uint32_t place(Decl* d) {
        auto it = index_.find(d);
        if (it != index_.end()) return it->second;
        uint32_t i = uint32_t(order_.size());
        // The index is recorded before the declaration is built, so a struct that points to
        // itself, or two types that name each other, find the entry here instead of recursing
        // without end.
        index_[d] = i;
        order_.push_back(d);
        // An empty slot keeps lib_.types as long as order_; run() fills it when its turn comes.
        lib_.types.emplace_back();
        return i;
    }

    // Gives the value that a type description or an impl entry stores for `d`. Only a declaration
    // of neither foreign origin is placed in this library; the others go through the import list.
    uint32_t ref(Decl* d, bool vtableView) {
        tl::Reference r;
        if (d->origin == Origin::Builtin) {
            r.imported = true;
            r.index = stdoleIndex();
            // Builtin structs are written with a null GUID, which leaves the name to tell them
            // apart.
            r.guid = d->kind == DeclKind::Struct ? GUID_NULL : d->uuid;
            r.name = d->name;
        } else if (d->origin == Origin::ImportedTlb) {
            r.imported = true;
            r.index = importIndex(d->importIndex);
            r.guid = d->uuid;
            r.name = d->name;
        } else {
            r.index = place(d);
        }
        // The vtable side exists only for a dual interface, so the request is dropped for others.
        r.vtableView = vtableView && d->dual;
        return lib_.addReference(r);
    }

    tl::TypeDesc type(const TypePtr& t) {
        switch (t->k) {
        case Type::K::Void: return tl::TypeDesc::plain(VT_VOID);
        case Type::K::Base: return tl::TypeDesc::plain(t->vt);
        case Type::K::SafeArray: {
            tl::TypeDesc s = tl::TypeDesc::plain(VT_SAFEARRAY);
            s.inner.push_back(type(t->inner));
            return s;
        }
        case Type::K::Named: {
            Decl* d = t->decl;
            if (d == m_.iunknown) return tl::TypeDesc::plain(VT_UNKNOWN);
            if (d == m_.idispatch) return tl::TypeDesc::plain(VT_DISPATCH);
            return tl::TypeDesc::userDefined(ref(d, false));
        }
        case Type::K::Pointer: {
            const TypePtr& in = t->inner;
            // An interface pointer to one of these is itself the automation type, so this level of
            // pointer is absorbed: IUnknown* gives VT_UNKNOWN, and IUnknown** gives a pointer to
            // VT_UNKNOWN.
            if (in->k == Type::K::Named && in->decl == m_.iunknown) return tl::TypeDesc::plain(VT_UNKNOWN);
            if (in->k == Type::K::Named && in->decl == m_.idispatch) return tl::TypeDesc::plain(VT_DISPATCH);
            // Matched by name and described as a plain IUnknown pointer, so no reference or import
            // is made for it.
            if (in->k == Type::K::Named && in->decl->kind == DeclKind::Interface && in->decl->name == "IClassFactory")
                return tl::TypeDesc::plain(VT_UNKNOWN);
            return tl::TypeDesc::pointer(type(in));
        }
        }
        return tl::TypeDesc::plain(VT_VOID);
    }

    // All dimensions go into one array node, not nested ones: a long [2][3] becomes VT_CARRAY with
    // the bounds {2, 0} and {3, 0} around a single VT_I4. Without dimensions the element comes
    // back unchanged.
    tl::TypeDesc arrayOf(tl::TypeDesc elem, const std::vector<uint32_t>& dims) {
        if (dims.empty()) return elem;
        tl::TypeDesc a = tl::TypeDesc::plain(VT_CARRAY);
        for (uint32_t n : dims) a.dims.push_back({n, 0});
        a.inner.push_back(std::move(elem));
        return a;
    }

    tl::Func func(const Method& me, uint8_t funcKind) {
        tl::Func f;
        f.memid = me.memid;
        f.funcKind = funcKind;
        f.invKind = me.invKind;
        f.flags = me.flags;
        // The offset is in bytes: with 8-byte pointers, slot 7 gives 56. Dispatch methods have no
        // slot of their own.
        f.vtableOffset = funcKind == 4 /*FUNC_DISPATCH*/ ? 0 : uint16_t(me.slot * tl::kPointerSize);
        f.name = me.name;
        f.doc = me.helpstring;
        f.helpContext = me.helpContext;
        f.result = type(me.result);
        int optional = 0;
        for (auto& p : me.params) {
            tl::Param tp;
            tp.name = p.name;
            tp.type = arrayOf(type(p.type), p.dims);
            tp.flags = p.flags;
            tp.defaultValue = p.defaultValue;
            tp.sizeIs = int16_t(p.sizeIs);
            // A parameter with a default value is not counted, even if it is also marked optional:
            // flags 0x10, 0x10 and 0x30 give a count of 2.
            if ((p.flags & PF_OPT) && !(p.flags & PF_HASDEFAULT)) ++optional;
            f.params.push_back(std::move(tp));
        }
        // For a vararg method, -1 replaces the count.
        f.optionalCount = me.vararg ? -1 : int16_t(optional);
        return f;
    }

    tl::TypeInfo build(const Decl& d) {
        tl::TypeInfo t;
        t.guid = d.uuid;
        t.name = d.name;
        t.doc = d.helpstring;
        t.helpContext = d.helpContext;
        t.flags = d.typeFlags;
        t.major = d.major;
        t.minor = d.minor;
        switch (d.kind) {
        case DeclKind::Interface:
            t.kind = tl::Kind::Interface;
            if (d.dual) t.flags |= TF_DUAL | TF_OLEAUTOMATION;
            if (d.oleautomation) t.flags |= TF_OLEAUTOMATION;
            if (d.derivesFrom("IDispatch")) t.flags |= TF_DISPATCHABLE;
            t.sizeInstance = tl::kPointerSize;
            t.alignment = tl::kPointerSize;
            t.sizeVft = uint16_t(d.totalSlots * tl::kPointerSize);
            // Asks for the vtable side of the base, so that a dual base is inherited by its slots
            // and not as a dispinterface.
            if (d.base) t.impls.push_back({ref(d.base, true), 0});
            for (auto& me : d.methods) t.funcs.push_back(func(me, 1 /*FUNC_PUREVIRTUAL*/));
            break;
        case DeclKind::DispInterface:
            t.kind = tl::Kind::Dispatch;
            t.flags |= TF_DISPATCHABLE;
            t.sizeInstance = tl::kPointerSize;
            t.alignment = tl::kPointerSize;
            // Seven slots are the three of IUnknown and the four of IDispatch; a dispinterface
            // adds none, whatever it declares.
            t.sizeVft = uint16_t(7 * tl::kPointerSize);
            t.impls.push_back({ref(m_.idispatch, false), 0});
            for (auto& me : d.methods) t.funcs.push_back(func(me, 4 /*FUNC_DISPATCH*/));
            for (auto& pr : d.properties) {
                tl::Var v;
                v.memid = pr.memid;
                v.varKind = 3;  // VAR_DISPATCH
                // Of the property's own flags only 0x40 is carried over: a readonly property with
                // flags 0x42 gets 0x41.
                v.flags = uint16_t((pr.readonly ? 1 : 0) | (pr.flags & 0x40 ? 0x40 : 0));
                v.name = pr.name;
                v.doc = pr.helpstring;
                v.type = type(pr.result);
                t.vars.push_back(std::move(v));
            }
            break;
        case DeclKind::Coclass:
            t.kind = tl::Kind::Coclass;
            for (auto& i : d.impls) t.impls.push_back({ref(i.iface, false), i.flags});
            break;
        case DeclKind::Struct: {
            t.kind = tl::Kind::Record;
            t.sizeInstance = d.size;
            t.alignment = uint16_t(d.alignment);
            int index = 0;
            for (auto& f : d.fields) {
                tl::Var v;
                // Fields have no ids in the source, so they are numbered from 0x40000000 in
                // declaration order: the third gets 0x40000002.
                v.memid = 0x40000000 + index++;
                v.name = f.name;
                v.doc = f.helpstring;
                v.type = arrayOf(type(f.type), f.dims);
                v.offset = f.offset;
                v.size = f.size;
                t.vars.push_back(std::move(v));
            }
            break;
        }
        case DeclKind::Enum:
            t.kind = tl::Kind::Enum;
            t.sizeInstance = 4;
            t.alignment = 4;
            for (size_t i = 0; i < d.consts.size(); ++i) {
                tl::Var v;
                // Same numbering as for struct fields, so reordering the constants changes their
                // ids.
                v.memid = int32_t(0x40000000 + i);
                v.varKind = 2;  // VAR_CONST
                v.name = d.consts[i].name;
                v.doc = d.consts[i].helpstring;
                v.type = tl::TypeDesc::plain(VT_I4);
                v.value.vt = VT_I4;
                v.value.i = d.consts[i].value;
                t.vars.push_back(std::move(v));
            }
            break;
        case DeclKind::Alias:
            t.kind = tl::Kind::Alias;
            t.alias = type(d.aliased);
            break;
        }
        return t;
    }

    // Held by reference: the model must outlive the builder.
    const Model& m_;
    tl::Library lib_;
    // The inverse of order_: order_[index_[d]] is d for each placed declaration.
    std::map<const Decl*, uint32_t> index_;
    std::vector<Decl*> order_;
    std::map<int, uint32_t> importMap_;
};

}  // namespace

tl::Library buildTypeLibrary(const Model& model) {
    return Builder(model).run();
}

}  // namespace idlc
