// The default pages of new spaces: a list page for most kinds and the price comparison
// page for "shopping". Each is one self-contained document: its style and script are
// inline, it loads nothing from outside, and its script builds every element from nodes
// and text, so nothing from the state or the title is ever read as markup.
#include <string>

#include "client/spaces/spaces.h"

namespace client {
namespace {

// Replaces the signs that open or close a tag or end a quoted attribute with entities, so a title
// such as 5<7 shows as typed. Working byte by byte keeps UTF-8 titles whole: the bytes of a
// multi-byte character are all 0x80 or above and match none of the three signs.
std::string headingTitle(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Start of both pages: the opening tags, the one style sheet and the opened body. Each body text
// below closes the body and the document itself, so nothing may be added after it. The scripts set
// many of these class names by hand, such as "done" on a finished entry, "on" on the chosen filter
// and "drop" and "low" on cards, so a name changed here must change there too. The raw string ends
// at the first closing parenthesis followed by a double quote; the single quotes in the scripts
// keep clear of that pair.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<style>
body{margin:0;padding:20px;font-family:system-ui,"PingFang SC","Microsoft YaHei",sans-serif;background:#0f172a;color:#e2e8f0}
h1{font-size:20px;margin:0 0 12px}
input,select,button{font:inherit;border-radius:8px;border:1px solid #334155;background:#1e293b;color:#e2e8f0;padding:6px 10px}
button{cursor:pointer;background:#2563eb;border-color:#2563eb}
button.ghost{background:transparent}
.row{display:flex;gap:8px;flex-wrap:wrap;margin:8px 0}
ul{list-style:none;padding:0}
li{display:flex;justify-content:space-between;gap:8px;padding:8px;border-bottom:1px solid #1e293b}
.text{cursor:pointer;flex:1}
.done{text-decoration:line-through;color:#64748b}
.tiles{display:grid;grid-template-columns:repeat(4,1fr);gap:8px;margin:12px 0}
.tile,.panel,.card{background:#1e293b;border-radius:10px;padding:10px}
.tile b{display:block;font-size:18px;margin-top:4px}
.panel{margin:10px 0}
.panel label{display:flex;flex-direction:column;font-size:12px;gap:2px}
.chips button{background:#1e293b}
.chips button.on{background:#2563eb}
.cards{display:grid;gap:10px}
.card.drop{opacity:.45}
.card.low{outline:2px solid #22c55e}
.net{font-size:22px;font-weight:700;margin-right:8px}
.strike{text-decoration:line-through;color:#94a3b8}
.mark{display:inline-block;margin:4px 4px 0 0;padding:2px 6px;border-radius:6px;background:#334155;font-size:12px}
.mark.best{background:#16a34a}.mark.safe{background:#0891b2}
a{color:#93c5fd}
footer{margin-top:16px;font-size:12px;color:#94a3b8}
</style></head><body>
)";

// The state is one object whose "items" hold text, done and at. The script sets its message
// listener first and asks the parent window for the state last, showing an empty list until the
// answer comes. Every edit goes through change, which redraws and posts the whole list, while a
// received state is only drawn, so it is not echoed back. The delete buttons remember an index,
// which stays right because each removal rebuilds all entries. The text __PH__ must stay in place,
// since defaultSpaceHTML fills it in.
constexpr std::string_view kListScript = R"(<div class="row"><input id="t" placeholder="__PH__"><button id="add">添加</button></div>
<ul id="list"></ul>
<script>
(function(){
var items=[],list=document.getElementById('list'),t=document.getElementById('t');
function save(){parent.postMessage({type:'tembra-space:set-state',state:{items:items}},'*');}
function draw(){
  while(list.firstChild)list.removeChild(list.firstChild);
  items.forEach(function(it,i){
    var li=document.createElement('li'),sp=document.createElement('span'),b=document.createElement('button');
    sp.className='text'+(it&&it.done?' done':'');
    sp.textContent=it&&it.text!=null?String(it.text):'';
    sp.onclick=function(){it.done=!it.done;change();};
    b.className='ghost';b.textContent='删除';
    b.onclick=function(){items.splice(i,1);change();};
    li.appendChild(sp);li.appendChild(b);list.appendChild(li);
  });
}
function change(){draw();save();}
document.getElementById('add').onclick=function(){
  var v=t.value.trim();if(!v)return;
  items.unshift({text:v,done:false,at:Date.now()});t.value='';change();
};
t.addEventListener('keydown',function(e){if(e.key==='Enter')document.getElementById('add').click();});
window.addEventListener('message',function(e){
  var d=e.data;if(!d||d.type!=='tembra-space:state')return;
  if(d.state&&Array.isArray(d.state.items)){items=d.state.items;draw();}
});
draw();
parent.postMessage({type:'tembra-space:get-state'},'*');
})();
</script></body></html>
)";

constexpr std::string_view kShopBody = R"(<p>覆盖京东、拼多多、淘宝、天猫与抖音商城：按真实到手价核算，数据仅保存在本机。</p>
<div class="tiles">
<div class="tile">已收录报价<b id="tile-count"></b></div>
<div class="tile">当前最低到手价<b id="tile-low"></b></div>
<div class="tile">首选 / 备选<b id="tile-picks"></b></div>
<div class="tile">最高省下<b id="tile-save"></b></div>
</div>
<div class="panel"><div class="row"><input id="kw" placeholder="搜索关键词，例如 手机"></div><div class="row" id="links"></div></div>
<div class="panel" id="form">
<div class="row">
<label>平台<select id="f-platform"><option value="jd">京东</option><option value="pdd">拼多多</option><option value="taobao">淘宝</option><option value="tmall">天猫</option><option value="douyin">抖音商城</option></select></label>
<label>商品标题<input id="f-title"></label>
<label>店铺<input id="f-store"></label>
<label>标价<input id="f-list" type="number" min="0" step="0.01"></label>
<label>满 X<input id="f-x" type="number" value="300"></label>
<label>减 Y<input id="f-y" type="number" value="50"></label>
<label>平台补贴<input id="f-subsidy" type="number" value="0"></label>
<label>优惠券合计<input id="f-coupon" type="number" value="0"></label>
<label>会员折扣率<input id="f-rate" type="number" value="1" min="0.1" max="1" step="0.01"></label>
<label>运费<input id="f-ship" type="number" value="0"></label>
<label>赠品保守估值<input id="f-gift" type="number" value="0"></label>
<label>价保天数<input id="f-days" type="number" value="7" step="1"></label>
<label><span>官方/自营</span><input id="f-official" type="checkbox" checked></label>
<label><span>运费险</span><input id="f-ins" type="checkbox" checked></label>
</div>
<div class="row"><span id="preview"></span></div>
<div class="row"><button id="add">+ 加入比价清单</button></div>
</div>
<div class="row chips" id="chips"></div>
<div class="cards" id="cards"></div>
<footer>状态自动保存至本机 Space · 严守合规：不绕过验证码/反爬，不自动下单或扣款</footer>
<script>
(function(){
var SHOPS=[['jd','京东'],['pdd','拼多多'],['taobao','淘宝'],['tmall','天猫'],['douyin','抖音商城']];
var S={keyword:'',filter:'all',offers:[]};
function $(id){return document.getElementById(id);}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!=null)e.textContent=String(text);return e;}
function num(v){v=Number(v);return isFinite(v)&&v>0?v:0;}
function r2(v){return Math.round(v*100)/100;}
function money(v){return r2(v).toFixed(2);}
function shopName(p){for(var i=0;i<SHOPS.length;i++)if(SHOPS[i][0]===p)return SHOPS[i][1];return p||'';}
function searchURL(p,kw){
  var k=encodeURIComponent(kw);
  switch(p){
  case 'jd':return 'https://search.jd.com/Search?keyword='+k;
  case 'pdd':return 'https://mobile.yangkeduo.com/search_result.html?search_key='+k;
  case 'taobao':return 'https://s.taobao.com/search?q='+k;
  case 'tmall':return 'https://list.tmall.com/search_product.htm?q='+k;
  default:return 'https://www.douyin.com/search/'+k+'?type=general';
  }
}
function link(p,kw,text){var a=el('a',null,text);a.href=searchURL(p,kw);a.target='_blank';a.rel='noopener noreferrer';return a;}
function calc(o){
  var list=num(o.listPrice),X=num(o.crossStep),Y=num(o.crossOff);
  var cross=(X>0&&Y>0&&list>=X)?Math.min(list,Math.floor(list/X)*Y):0;
  var sub=num(o.subsidy),cp=num(o.coupon);
  var pre=Math.max(0,list-cross-sub-cp);
  var mr=num(o.memberRate),rate=(mr>0&&mr<1)?mr:1,member=pre*(1-rate);
  var ship=num(o.shipping),gift=num(o.giftValue),days=num(o.priceProtectDays);
  var score=Math.min(100,30+(o.isOfficial?35+(o.platform==='jd'?10:0):0)+(o.hasInsurance?15:0)+Math.min(20,days));
  return {list:list,cross:r2(cross),subsidy:r2(sub),coupon:r2(cp),member:r2(member),shipping:r2(ship),gift:r2(gift),
    net:r2(Math.max(0,pre-member+ship-gift)),savings:r2(cross+sub+cp+member+gift),score:score,days:days};
}
function save(){parent.postMessage({type:'tembra-space:set-state',state:{keyword:S.keyword,filter:S.filter,offers:S.offers}},'*');}
function kw(){return S.keyword.trim()||'手机';}
function formOffer(){
  return {platform:$('f-platform').value,title:$('f-title').value.trim(),store:$('f-store').value.trim(),
    listPrice:Number($('f-list').value),crossStep:Number($('f-x').value),crossOff:Number($('f-y').value),
    subsidy:Number($('f-subsidy').value),coupon:Number($('f-coupon').value),memberRate:Number($('f-rate').value),
    shipping:Number($('f-ship').value),giftValue:Number($('f-gift').value),priceProtectDays:Math.floor(num($('f-days').value)),
    isOfficial:$('f-official').checked,hasInsurance:$('f-ins').checked};
}
function preview(){
  var o=formOffer(),c=calc(o),p=$('preview');
  p.textContent=num(o.listPrice)>0?'预计真实到手价 ¥'+money(c.net)+'（省 ¥'+money(c.savings)+'）':'';
}
function drawLinks(){
  var box=$('links');while(box.firstChild)box.removeChild(box.firstChild);
  SHOPS.forEach(function(s){box.appendChild(link(s[0],kw(),'去'+s[1]+'搜索「'+kw()+'」'));});
}
function draw(){
  var offers=S.offers.filter(function(o){return o&&typeof o==='object';});
  var calcs=offers.map(calc),low=null,best=-1,bestScore=-1,maxSave=null,picks=0,alts=0;
  offers.forEach(function(o,i){
    var c=calcs[i];
    if(maxSave===null||c.savings>maxSave)maxSave=c.savings;
    if(o.status==='pick')picks++;
    if(o.status==='alt')alts++;
    if(o.status==='drop')return;
    if(low===null||c.net<low)low=c.net;
    if(c.score>=60&&c.score>bestScore){best=i;bestScore=c.score;}
  });
  $('tile-count').textContent=offers.length+' 条';
  $('tile-low').textContent=low===null?'—':'¥'+money(low);
  $('tile-picks').textContent=picks+' / '+alts;
  $('tile-save').textContent=maxSave===null?'—':'¥'+money(maxSave);
  var chips=$('chips');while(chips.firstChild)chips.removeChild(chips.firstChild);
  [['all','全部'],['pick','首选'],['alt','备选'],['drop','淘汰']].concat(SHOPS).forEach(function(ch){
    var b=el('button',S.filter===ch[0]?'on':'',ch[1]);b.dataset.filter=ch[0];
    b.onclick=function(){S.filter=ch[0];draw();save();};chips.appendChild(b);
  });
  var shown=offers.map(function(o,i){return i;}).filter(function(i){
    var o=offers[i];return S.filter==='all'||o.status===S.filter||o.platform===S.filter;});
  shown.sort(function(a,b){
    var da=offers[a].status==='drop'?1:0,db=offers[b].status==='drop'?1:0;
    return da!==db?da-db:calcs[a].net-calcs[b].net;
  });
  var cards=$('cards');while(cards.firstChild)cards.removeChild(cards.firstChild);
  shown.forEach(function(i){
    var o=offers[i],c=calcs[i],dropped=o.status==='drop';
    var isLow=!dropped&&low!==null&&Math.abs(c.net-low)<=0.005;
    var card=el('div','card'+(dropped?' drop':'')+(isLow?' low':''));card.dataset.id=String(o.id||'');
    var head=el('div','row');head.appendChild(el('b',null,shopName(o.platform)));
    head.appendChild(link(o.platform,(o.title||'').trim()||S.keyword.trim()||'商品','去店铺搜索'));
    card.appendChild(head);
    card.appendChild(el('div','title',o.title||'未命名商品'));
    card.appendChild(el('div',null,(o.store||'默认店铺')+(o.isOfficial?' · 官方/自营':'')+(c.days>0?' · 价保 '+c.days+' 天':'')));
    var price=el('div');price.appendChild(el('span','net','¥'+money(c.net)));price.appendChild(el('span','strike','¥'+money(c.list)));
    card.appendChild(price);
    card.appendChild(el('div','savings',c.savings>0?'已省 ¥'+money(c.savings):'无叠加优惠'));
    var parts=[];
    if(c.cross>0)parts.push('满减 -¥'+money(c.cross));
    if(c.subsidy>0)parts.push('补贴 -¥'+money(c.subsidy));
    if(c.coupon>0)parts.push('优惠券 -¥'+money(c.coupon));
    if(c.member>0)parts.push('会员 -¥'+money(c.member));
    if(c.shipping>0)parts.push('运费 +¥'+money(c.shipping));
    if(c.gift>0)parts.push('赠品 -¥'+money(c.gift));
    card.appendChild(el('div','breakdown',parts.length?parts.join('  '):'直接按标价核算'));
    var marks=el('div','marks');
    if(isLow)marks.appendChild(el('span','mark best','最低到手价'));
    if(i===best&&!dropped)marks.appendChild(el('span','mark safe','售后最稳'));
    if(!o.hasInsurance)marks.appendChild(el('span','mark','无运费险'));
    if(!(c.days>0))marks.appendChild(el('span','mark','无价保'));
    card.appendChild(marks);
    var acts=el('div','row');
    [['pick','首选'],['alt','备选'],['drop','淘汰']].forEach(function(st){
      var b=el('button','ghost',st[1]);b.dataset.status=st[0];b.onclick=function(){o.status=st[0];draw();save();};acts.appendChild(b);
    });
    var del=el('button','ghost','删除');del.dataset.action='delete';
    del.onclick=function(){S.offers.splice(S.offers.indexOf(o),1);draw();save();};acts.appendChild(del);
    card.appendChild(acts);cards.appendChild(card);
  });
}
$('kw').addEventListener('input',function(){S.keyword=$('kw').value;drawLinks();save();});
$('form').addEventListener('input',preview);
$('add').onclick=function(){
  var o=formOffer();if(!(num(o.listPrice)>0))return;
  if(!o.title)o.title=S.keyword.trim()||'候选商品';
  o.id='off-'+Date.now()+'-'+Math.random().toString(36).slice(2,6).padEnd(4,'0');
  o.status='alt';S.offers.unshift(o);
  $('f-title').value='';$('f-list').value='';preview();draw();save();
};
window.addEventListener('message',function(e){
  var d=e.data;if(!d||(d.type!=='tembra-space:state'&&d.type!=='tembra-space:init-state'&&d.type!=='init-state'))return;
  var s=d.state;if(!s||typeof s!=='object')return;
  if(typeof s.keyword==='string'){S.keyword=s.keyword;$('kw').value=s.keyword;}
  if(typeof s.filter==='string')S.filter=s.filter;
  if(Array.isArray(s.offers))S.offers=s.offers;
  drawLinks();draw();
});
drawLinks();draw();preview();
parent.postMessage({type:'tembra-space:get-state'},'*');
})();
</script></body></html>
)";

// Works on its own copy of the text, so the caller's string is unchanged. The searched text must
// not be empty: find would then match at every step and the loop would never end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: with "x" turned into "xx", "axb" becomes "axxb" and the loop stops. The
  // new start is at most the length of the string, where find simply answers npos.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Puts the page together in document order: head, heading, body. A kind without a branch of its
// own gets the list page with the bare title and the general placeholder, so a new kind has a
// usable page before anything is added here.
std::string defaultSpaceHTML(std::string_view kind, std::string_view title) {
  // Escaped once, ahead of the branches; each heading must be built from t and not from title.
  const std::string t = headingTitle(title);
  std::string page(kHead);
  if (kind == "shopping") {
    page += "<h1>智购比价空间 · " + t + "</h1>\n";
    // Added as it stands, since this text has no placeholder. Its script keeps the keyword, the
    // filter and the offers in S, and its save posts all three together. The buttons on chips and
    // cards change S or an offer in it and then call draw and save, and draw computes everything
    // again from S, so no total can go stale. A new offer starts with the status "alt"; dropped
    // ones sort last and the others by net price. A state that arrives is drawn but not posted
    // back.
    page += kShopBody;
    return page;
  }
  // These values stand for kinds without a branch below. The comparison is exact, so "Kanban" with
  // a capital would get them as well.
  std::string heading = t, placeholder = "输入新条目...";
  // Each branch sets both texts together. A placeholder lands unescaped inside a double-quoted
  // attribute, so a new one must not contain a double quote.
  if (kind == "briefing") {
    heading = "每日简报板 · " + t;
    placeholder = "记录今日关注动态或等待后台 Bot 自动刷新...";
  } else if (kind == "kanban") {
    heading = "任务与项目看板 · " + t;
    placeholder = "添加待办事项（状态自动持久化到本机）...";
  } else if (kind == "assets") {
    heading = "算力与资产追踪 · " + t;
    placeholder = "添加节点/收益记录...";
  }
  page += "<h1>" + heading + "</h1>\n";
  // The placeholder is filled into the script text alone, after the heading has been added to the
  // page, so a title that happens to contain __PH__ stays as typed. The constant is copied into a
  // string first because replaceAll edits what it is given.
  page += replaceAll(std::string(kListScript), "__PH__", placeholder);
  return page;
}

}  // namespace client
