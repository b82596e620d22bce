-- Drives `zarno-oru lsp` from Neovim's own LSP client, as a writer would:
-- open a screenplay, wait for its diagnostics, look at the outline, a hover
-- and completions, acknowledge a finding through its code action, rename a
-- scene heading, save. What the editor saw at each step is written as JSON to
-- $LSP_OUT for the test to check; the editor talks to the server over its
-- standard pipes only.
--
--   nvim --headless -u NONE -i NONE -n -c "luafile lsp_editor.lua"
--
-- Environment: ZARNO_ORU (the program), LSP_SCRIPT (the .fountain file),
-- LSP_OUT (where the record goes), LSP_HEADING_LINE (zero-based line of the
-- heading to rename), LSP_CUE_LINE (a line where a cue is typed),
-- LSP_NEW_HEADING (the heading's new text).

local encode = (vim.json and vim.json.encode) or vim.fn.json_encode
local record = { publishes = {}, progress = {}, errors = {} }

local function finish(code)
  local f = io.open(os.getenv('LSP_OUT'), 'w')
  f:write(encode(record))
  f:close()
  vim.cmd((code == 0) and 'qall!' or ('cquit ' .. code))
end

local function fail(msg)
  table.insert(record.errors, msg)
  finish(1)
end

local ok, err = pcall(function()
  local script = os.getenv('LSP_SCRIPT')
  local publishes = record.publishes

  local handlers = {
    ['textDocument/publishDiagnostics'] = function(e, result, ctx, config)
      table.insert(publishes, result)
      return vim.lsp.handlers['textDocument/publishDiagnostics'](e, result, ctx, config)
    end,
    ['$/progress'] = function(_, result)
      table.insert(record.progress, result)
    end,
  }
  local config = {
    name = 'zarno',
    cmd = { os.getenv('ZARNO_ORU'), 'lsp' },
    root_dir = vim.fn.fnamemodify(script, ':h'),
    handlers = handlers,
  }

  vim.cmd('edit ' .. vim.fn.fnameescape(script))
  local buf = vim.api.nvim_get_current_buf()
  -- Neovim 0.8 and later start and attach in one call; 0.7 in two.
  local client_id
  if vim.lsp.start then
    client_id = vim.lsp.start(config)
  else
    client_id = vim.lsp.start_client(config)
    vim.lsp.buf_attach_client(buf, client_id)
  end
  local client = vim.lsp.get_client_by_id(client_id)
  local uri = vim.uri_from_bufnr(buf)

  local function latest()
    return publishes[#publishes]
  end
  local function waitFor(what, cond)
    if not vim.wait(20000, cond, 20) then fail('timed out waiting for ' .. what) end
  end
  local function request(method, params)
    local res, e = client.request_sync(method, params, 20000, buf)
    if not res then fail(method .. ': ' .. tostring(e)) end
    if res.err then fail(method .. ': ' .. vim.inspect(res.err)) end
    return res.result
  end
  local function pos(line, character)
    return { textDocument = { uri = uri }, position = { line = line, character = character } }
  end

  -- 1. Open: diagnostics arrive.
  waitFor('the first diagnostics', function() return #publishes > 0 end)
  record.opened = latest()
  record.encoding = client.offset_encoding

  -- 2. Outline, hover on a heading and on a cue, completion of a cue.
  local headingLine = tonumber(os.getenv('LSP_HEADING_LINE'))
  record.symbols = request('textDocument/documentSymbol', { textDocument = { uri = uri } })
  record.hoverHeading = request('textDocument/hover', pos(headingLine, 2))
  local cueLine = tonumber(os.getenv('LSP_CUE_LINE'))
  vim.api.nvim_buf_set_lines(buf, cueLine, cueLine, false, { 'MA', '' })
  record.completion = request('textDocument/completion', pos(cueLine, 2))
  vim.api.nvim_buf_set_lines(buf, cueLine, cueLine + 2, false, {})
  local afterTyping = #publishes
  waitFor('diagnostics after typing', function()
    return #publishes > afterTyping and latest().version == vim.lsp.util.buf_versions[buf]
  end)

  -- 3. Acknowledge the first logged finding that is not about the heading renamed below.
  local target
  for _, d in ipairs(latest().diagnostics) do
    if d.data and d.data.state == 'detected' and not vim.startswith(d.data.signalId, 'f-') and d.range.start.line ~= headingLine then
      target = d
      break
    end
  end
  if not target then fail('no logged finding to acknowledge') end
  record.acknowledged = target
  local actions = request('textDocument/codeAction', {
    textDocument = { uri = uri }, range = target.range, context = { diagnostics = { target } },
  })
  record.actions = actions
  local ack
  for _, a in ipairs(actions) do
    if a.command and a.command.command == 'zarno.signal' and a.command.arguments[1].action == 'ack' then ack = a end
  end
  if not ack then fail('no acknowledge action') end
  local before = #publishes
  record.ackResult = request('workspace/executeCommand', ack.command)
  waitFor('diagnostics after acknowledging', function() return #publishes > before end)
  record.afterAck = latest()

  -- 4. Rename the scene heading (unsaved): ids hold, diagnostics follow.
  before = #publishes
  vim.api.nvim_buf_set_lines(buf, headingLine, headingLine + 1, false, { os.getenv('LSP_NEW_HEADING') })
  waitFor('diagnostics after the rename', function()
    return #publishes > before and latest().version == vim.lsp.util.buf_versions[buf]
  end)
  record.afterRename = latest()
  record.symbolsAfterRename = request('textDocument/documentSymbol', { textDocument = { uri = uri } })

  -- 5. Save: the script is parsed into its project and analysed, with progress.
  before = #publishes
  vim.cmd('write')
  waitFor('the end of the save', function()
    for _, p in ipairs(record.progress) do
      if p.value and p.value.kind == 'end' then return #publishes > before end
    end
    return false
  end)
  record.afterSave = latest()

  client.stop()
  vim.wait(5000, function() return client.is_stopped() end, 20)
end)

if not ok then fail(tostring(err)) else finish(0) end
