-- Wireshark dissector for the Kest Gfex market-data datagrams.
--
-- One UDP datagram carries a 6-byte header followed by one byte-packed
-- record. The header's data_type is big-endian; the records are written in
-- the sender's order, little-endian. Field names follow the public header
-- KestNetGfexMdStruct.h so that a display filter reads like the C++ code.
--
-- Install: copy into the personal Lua plugins folder (see README.md) or load
-- it with `-X lua_script:kest_gfex.lua`. The UDP port is the preference
-- kest_gfex.port (default 1234).

local kest = Proto("kest_gfex", "Kest Gfex Market Data")

local HEADER_LEN = 6
local L1_LEN = 101
local L2_LEN = 228

local TYPE_L1_DATA  = 0x0001
local TYPE_L1_EVENT = 0x0002
local TYPE_RAW0     = 0x0003
local TYPE_L2_ARBI  = 0x1001
local TYPE_L2_BEST  = 0x1002

local type_names = {
    [TYPE_L1_DATA]  = "Level-1 data",
    [TYPE_L1_EVENT] = "Level-1 event",
    [TYPE_RAW0]     = "Raw data 0",
    [TYPE_L2_ARBI]  = "Level-2 arbitrage",
    [TYPE_L2_BEST]  = "Level-2 best",
}

local f = {}
local function field(list, key, pf)
    f[key] = pf
    list[#list + 1] = pf
end

local all = {}

-- Header. net_flag and data_len are not examined by the receiver; they are
-- shown in network order like data_type.
field(all, "net_flag",  ProtoField.uint16("kest_gfex.net_flag", "Net flag", base.HEX))
field(all, "data_type", ProtoField.uint16("kest_gfex.data_type", "Data type", base.HEX, type_names))
field(all, "data_len",  ProtoField.uint16("kest_gfex.data_len", "Data length", base.DEC))
field(all, "payload",   ProtoField.bytes("kest_gfex.payload", "Undecoded payload"))
field(all, "trailing",  ProtoField.bytes("kest_gfex.trailing", "Bytes after the record"))

-- Record layouts: {name, kind, size}. Offsets follow from the order since
-- both records are byte-packed.
local L1_LAYOUT = {
    {"contract_no", "u16", 2},
    {"contract_name", "text", 20},
    {"send_time", "text", 13},
    {"last_price", "double", 8},
    {"last_match_qty", "u32", 4},
    {"total_match_qty", "u32", 4},
    {"turn_over", "double", 8},
    {"open_interest", "u32", 4},
    {"open_interest_change", "i32", 4},
    {"bid_price", "double", 8},
    {"bid_qty", "i32", 4},
    {"ask_price", "double", 8},
    {"ask_qty", "i32", 4},
    {"avg_price", "double", 8},
    {"update_flag", "i16", 2},
}

local L2_LAYOUT = {
    {"contract_name", "text", 20},
    {"last_price", "double", 8},
    {"last_match_qty", "u32", 4},
    {"match_total_qty", "u32", 4},
    {"turn_over", "double", 8},
    {"open_interest", "u32", 4},
    {"open_interest_change", "i32", 4},
    {"gen_time", "text", 16},
}
for _, side in ipairs({"bid", "ask"}) do
    for n = 1, 5 do
        L2_LAYOUT[#L2_LAYOUT + 1] = {side .. n .. "_px", "double", 8}
        L2_LAYOUT[#L2_LAYOUT + 1] = {side .. n .. "_vol", "u32", 4}
    end
end
for _, side in ipairs({"buy", "sell"}) do
    for n = 1, 5 do
        L2_LAYOUT[#L2_LAYOUT + 1] = {side .. "_imply_qty_" .. n, "i32", 4}
    end
end

local makers = {
    u16 = ProtoField.uint16,
    i16 = ProtoField.int16,
    u32 = ProtoField.uint32,
    i32 = ProtoField.int32,
    double = ProtoField.double,
    text = ProtoField.string,
}

local function make_fields(prefix, layout)
    local size = 0
    for _, item in ipairs(layout) do
        local name, kind, len = item[1], item[2], item[3]
        local abbr = "kest_gfex." .. prefix .. "." .. name
        if kind == "double" or kind == "text" then
            item.pf = makers[kind](abbr, name)
        else
            item.pf = makers[kind](abbr, name, base.DEC)
        end
        item.offset = size
        size = size + len
        all[#all + 1] = item.pf
    end
    return size
end

assert(make_fields("l1", L1_LAYOUT) == L1_LEN, "level-1 layout size")
assert(make_fields("l2", L2_LAYOUT) == L2_LEN, "level-2 layout size")

kest.fields = all

local ef_truncated = ProtoExpert.new("kest_gfex.truncated", "Datagram shorter than its record",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local ef_unknown = ProtoExpert.new("kest_gfex.unknown_type", "Unknown data type",
                                   expert.group.UNDECODED, expert.severity.WARN)
local ef_not_decoded = ProtoExpert.new("kest_gfex.not_decoded", "Message type carries no decoded record",
                                       expert.group.UNDECODED, expert.severity.NOTE)
kest.experts = {ef_truncated, ef_unknown, ef_not_decoded}

kest.prefs.port = Pref.uint("UDP port", 1234, "UDP port of the market-data datagrams")

-- Text fields are fixed-size and need not be NUL-terminated: cut at the
-- first NUL ourselves instead of letting a string read run past the field.
local function text_of(range)
    local raw = range:raw()
    local nul = raw:find("\0", 1, true)
    if nul then raw = raw:sub(1, nul - 1) end
    return raw
end

local function add_record(tree, tvb, offset, layout)
    local avail = tvb:len() - offset
    local values = {}
    for _, item in ipairs(layout) do
        local name, kind, len = item[1], item[2], item[3]
        if item.offset + len > avail then break end
        local range = tvb:range(offset + item.offset, len)
        if kind == "text" then
            local s = text_of(range)
            tree:add(item.pf, range, s)
            values[name] = s
        elseif kind == "double" then
            tree:add_le(item.pf, range)
            values[name] = range:le_float()
        else
            tree:add_le(item.pf, range)
        end
    end
    return values
end

local function fmt_price(v)
    if v == nil then return "?" end
    return string.format("%.6g", v)
end

function kest.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "KEST_GFEX"
    local root = tree:add(kest, tvb:range(0, len))

    if len < HEADER_LEN then
        root:add_proto_expert_info(ef_truncated,
            string.format("Datagram of %d bytes is shorter than the %d-byte header", len, HEADER_LEN))
        pinfo.cols.info = string.format("Truncated header (%d bytes)", len)
        return len
    end

    root:add(f.net_flag, tvb:range(0, 2))
    local type_item = root:add(f.data_type, tvb:range(2, 2))
    root:add(f.data_len, tvb:range(4, 2))
    local data_type = tvb:range(2, 2):uint()

    local layout, record_len
    if data_type == TYPE_L1_DATA then
        layout, record_len = L1_LAYOUT, L1_LEN
    elseif data_type == TYPE_L2_ARBI or data_type == TYPE_L2_BEST then
        layout, record_len = L2_LAYOUT, L2_LEN
    end

    local name = type_names[data_type]
    local body_len = len - HEADER_LEN

    if layout == nil then
        if name == nil then
            type_item:add_proto_expert_info(ef_unknown,
                string.format("Unknown data type 0x%04x", data_type))
            pinfo.cols.info = string.format("Unknown type 0x%04x, %d bytes", data_type, body_len)
        else
            type_item:add_proto_expert_info(ef_not_decoded,
                string.format("%s (0x%04x) is not decoded", name, data_type))
            pinfo.cols.info = string.format("%s, %d bytes", name, body_len)
        end
        if body_len > 0 then
            root:add(f.payload, tvb:range(HEADER_LEN, body_len))
        end
        root:append_text(string.format(", type 0x%04x", data_type))
        return len
    end

    local rec_tree = root:add(tvb:range(HEADER_LEN, math.min(body_len, record_len)), name)
    local values = add_record(rec_tree, tvb, HEADER_LEN, layout)

    local info
    if data_type == TYPE_L1_DATA then
        info = string.format("L1 %s last %s bid %s ask %s", values.contract_name or "?",
                             fmt_price(values.last_price), fmt_price(values.bid_price),
                             fmt_price(values.ask_price))
    else
        info = string.format("L2 %s %s last %s bid1 %s ask1 %s", data_type == TYPE_L2_ARBI and "arbi" or "best",
                             values.contract_name or "?", fmt_price(values.last_price),
                             fmt_price(values.bid1_px), fmt_price(values.ask1_px))
    end

    if body_len < record_len then
        root:add_proto_expert_info(ef_truncated,
            string.format("Record needs %d bytes, datagram has %d after the header", record_len, body_len))
        info = info .. " [truncated]"
    elseif body_len > record_len then
        root:add(f.trailing, tvb:range(HEADER_LEN + record_len, body_len - record_len))
    end

    root:append_text(", " .. name)
    pinfo.cols.info = info
    return len
end

local udp_port = DissectorTable.get("udp.port")
local registered_port = nil

local function register_port()
    if registered_port == kest.prefs.port then return end
    if registered_port ~= nil and registered_port ~= 0 then
        udp_port:remove(registered_port, kest)
    end
    registered_port = kest.prefs.port
    if registered_port ~= 0 then
        udp_port:add(registered_port, kest)
    end
end

function kest.prefs_changed()
    register_port()
end

register_port()
